/*
 * Writes timeline lines for benchmark builds. A single Sink is created on the first mark and opens
 * the file named by the environment variable; without that variable each mark returns at once.
 * mark formats one line outside the lock, then appends it under the mutex to a pending buffer. The
 * buffer is written out when it reaches 512 KiB or when 100 ms have passed since the last write,
 * checked on each mark.
 */
#include "app/bridge/Timeline.h"

#ifdef FERROWAVE_BRIDGE_TIMING
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ferrowave::timeline {

namespace {

struct Sink {
    std::mutex mutex;
    int fd = -1;
    std::string pending;
    Clock::time_point written = Clock::now();

    Sink() {
        if (const char* path = std::getenv("FERROWAVE_BRIDGE_TIMELINE"))
            fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The 1 MiB reservation stays above the 512 KiB flush point, so appends between writes
        // normally do not reallocate.
        pending.reserve(1u << 20);
    }
    // With the lock held.
    void write() {
        for (std::size_t done = 0; done < pending.size();) {
            ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
            // A failed or zero-length write stops the loop, and whatever remains of the batch is
            // cleared with the rest rather than retried.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        pending.clear();
        written = Clock::now();
    }
};

Sink& sink() {
    static Sink s;
    return s;
}

// Converts to whole microseconds, truncating toward zero.
long long micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

void mark(std::string_view event, Clock::time_point start, std::uint64_t connection, long long value,
          std::string_view detail) {
    Sink& s = sink();
    if (s.fd < 0) return;
    const auto now = Clock::now();
    // The kernel thread id is fetched once per thread and then reused on every later mark from
    // that thread.
    static thread_local const long tid = ::syscall(SYS_gettid);
    // An empty detail prints as "-" so every line keeps seven space-separated fields. Details are
    // cut to 200 characters.
    const std::string_view text = detail.empty() ? std::string_view("-") : detail.substr(0, 200);
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %ld %.*s %" PRIu64 " %lld %.*s\n",
                                micros(start.time_since_epoch()), micros(now - start), tid, static_cast<int>(event.size()),
                                event.data(), connection, value, static_cast<int>(text.size()), text.data());
    std::lock_guard lock(s.mutex);
    // snprintf returns the length it would have written, so an over-long line is clamped to 511
    // bytes, losing its end and newline. A negative result appends nothing.
    s.pending.append(line, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
    if (s.pending.size() >= (512u << 10) || now - s.written >= std::chrono::milliseconds(100)) s.write();
}

}  // namespace ferrowave::timeline
#endif
