#pragma once
// A main thread for tests: the thread that created it is "main"; posted work waits until that
// thread calls runPending() or runUntil(), and runSync from another thread blocks until then.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/executor/MainExecutor.h"

namespace ferrowave {

class ManualExecutor final : public MainExecutor {
public:
    ManualExecutor();
    void post(std::function<void()> fn) override;
    void runSync(const std::function<void()>& fn) override;
    bool isMainThread() const override;

    // Runs everything queued so far (and what that queues); returns how many ran.
    std::size_t runPending();
    // Serves the queue until pred() holds or the time-out passes; returns pred().
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace ferrowave
