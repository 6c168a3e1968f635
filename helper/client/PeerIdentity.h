#pragma once
// Who is at the other end of a Unix socket: SO_PEERCRED's pid and uid, and the program that pid
// runs, read from /proc so that a pid reused in the meantime is noticed. Both sides use it: the
// helper accepts only the installed application, the application only the installed helper
// running as root.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ferrowave::capture {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<PeerCredentials> peerCredentials(int socket);

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<unsigned long long> processStartTime(pid_t pid, const std::filesystem::path& proc = "/proc");

// The program a process runs; nothing when the process is gone, was replaced by another with
// the same pid while the link was read, or cannot be inspected.
std::optional<std::filesystem::path> processExecutable(pid_t pid, const std::filesystem::path& proc = "/proc");

struct PeerRequirement {
    // The peer's program, compared with the link in /proc after resolving both.
    std::filesystem::path executable;
    // The uid the peer must run as; any when absent.
    std::optional<uid_t> uid;
};

// Empty when the peer meets the requirement, else why not (for the caller's own message).
std::string checkPeer(int socket, const PeerRequirement& requirement);
// The same for a process known by its pid and uid (credentials that came with a message).
std::string checkProcess(pid_t pid, uid_t uid, const PeerRequirement& requirement);

}  // namespace ferrowave::capture
