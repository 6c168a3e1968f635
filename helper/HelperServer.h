#pragma once
// The helper process around its engine: the listening socket (0660, root and the helper's
// group), the check of every connection (root or the group, then the installed application),
// one thread per connection reading requests in order, at most kMaxConnections of them and
// kMaxConnectionsPerUser of one user, the connection count with the idle exit, and the SIGTERM
// path that waits for a running capture and brings Wi-Fi back.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>

#include "helper/CaptureEngine.h"
#include "helper/client/PeerIdentity.h"
#include "helper/client/Protocol.h"

namespace ferrowave::helper {

// Connections served at once; one more is closed as soon as it is accepted.
inline constexpr std::int64_t kMaxConnections = 16;
// Of those, one user other than root holds at most half: a member cannot shut the others out by
// holding every place, whatever its connections say or leave unsaid.
inline constexpr std::int64_t kMaxConnectionsPerUser = kMaxConnections / 2;

struct HelperSettings {
    // Bound when no listening socket was inherited from systemd.
    std::filesystem::path socketPath;
    // A listening socket handed over by socket activation; -1 when none.
    int inheritedListener = -1;
    capture::PeerRequirement client;
    // The group whose members may use the helper besides root; none: root alone. Its name is
    // what a refused user is told to join.
    std::optional<gid_t> group;
    std::string groupName;
    std::chrono::milliseconds idleExit{60000};
    std::chrono::milliseconds terminationWait{60000};
    // A message that has begun must be complete within this time.
    std::chrono::milliseconds messageTimeout{5000};
    // Connections the program check closes are noted at most kNotesPerWindow times in this
    // long; a line at its end counts those left out.
    std::chrono::milliseconds noteWindow{60000};
};

// Lines about closed connections in one note window.
inline constexpr int kNotesPerWindow = 5;

// The reply body to one request; the engine is called at most once. `descriptor` is the
// capture file that came with a start (the engine duplicates it; the caller closes it).
std::string handleRequest(CaptureEngine& engine, const capture::Request& request, int descriptor);

// Binds and listens on `path`, replacing only a stale socket there. The socket file is made
// 0660 before it exists (by the process's mask) and then given to `group` with lchown, so no
// link in its place is ever followed. -1 when it cannot.
int bindListener(const std::filesystem::path& path, std::optional<gid_t> group);

// The listening socket systemd passed (LISTEN_PID/LISTEN_FDS), or -1.
int inheritedListenerFromSystemd();

// Blocks SIGTERM in the calling thread and every thread started after it, so that only the
// server's own signal descriptor receives it. Call before any thread starts.
void blockTerminationSignal();

// Serves until the process ends through the idle exit or SIGTERM (status 0); returns 1 only when
// it cannot listen at all.
int serve(CaptureEngine& engine, const HelperSettings& settings);

}  // namespace ferrowave::helper
