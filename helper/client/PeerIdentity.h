#pragma once
// Who is at the other end of a Unix socket, for both sides of the helper's socket.
//
// The helper serves root and the members of one group: the socket file is 0660 root:group, and
// every connection is judged again by the credentials the kernel took when it connected
// (SO_PEERCRED's uid and gid, SO_PEERGROUPS). That is the boundary. As a second check the
// connecting process must run the installed application, compared by device and inode of the
// file /proc/<pid>/exe points to, so that a bind mount over the application's path does not
// pass; a member of the group can always get past it (LD_PRELOAD, ptrace), so it is never more
// than a check.
//
// The application judges the helper without reading root's /proc (an ordinary user cannot):
// the socket and every folder above it belong to root and no one else can write to them, so
// no one but root can have put the socket there, and the socket's own credentials name root.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileRead.h"

namespace ferrowave::capture {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<PeerCredentials> peerCredentials(int socket);
// The supplementary groups the peer held when it connected (SO_PEERGROUPS); nothing when the
// kernel does not say.
std::optional<std::vector<gid_t>> peerGroups(int socket);

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<unsigned long long> processStartTime(pid_t pid, const std::filesystem::path& proc = "/proc");

// The file a process runs, by what it is rather than by its name; nothing when the process is
// gone, was replaced by another with the same pid meanwhile, or cannot be inspected.
std::optional<FileIdentity> processExecutable(pid_t pid, const std::filesystem::path& proc = "/proc");

struct PeerRequirement {
    // The peer's program, compared by device and inode.
    std::filesystem::path executable;
    // The uid the peer must run as; any when absent.
    std::optional<uid_t> uid;
};

// Empty when the peer meets the requirement, else why not (for the caller's own message).
std::string checkPeer(int socket, const PeerRequirement& requirement);

// Whether a peer that fails `checkPeer` runs the program that stood at the requirement's path
// when it started and has since been replaced there, as a package upgrade renames a new file over
// it: the kernel then names the running file "<that path> (deleted)", and a file of another
// identity stands at the path. A program started from anywhere else is not such a peer.
bool peerProgramReplaced(int socket, const PeerRequirement& requirement);

// Empty when the peer may use the helper: it is root, or it held `group` when it connected (as
// its primary group or a supplementary one). Nothing but the kernel's record of the connection
// counts: a user newly added to the group in the database holds it only after logging in again.
std::string checkMembership(int socket, std::optional<gid_t> group);

// What a refused user is told. A user the group database lists already is told that it holds
// the group only after logging in again.
std::string refusalMessage(const std::string& groupName, std::optional<uid_t> user = std::nullopt);
// What the helper tells a client whose program was replaced while it ran.
inline constexpr std::string_view kReplacedProgramRefusal =
    "Ferrowave was updated while it ran: quit it and start it again to record.";
// Whether `text` is one of the helper's refusals (rather than a helper that could not be reached).
bool isRefusal(std::string_view text);

// Empty when `socketPath` is a socket that only `owner` can have put there: it and every folder
// above it are owned by `owner` (lstat: no link followed), and no folder can be written by anyone
// else, a sticky folder such as /tmp excepted (no one else can replace `owner`'s entry in it).
std::string checkSocketPlacement(const std::filesystem::path& socketPath, uid_t owner);

}  // namespace ferrowave::capture
