/*
 * Holds the process-wide main executor in an atomic pointer and implements the test executor.
 * Posted work waits in a mutex-guarded queue until the owning thread calls runPending or runUntil.
 * Each item is popped under the lock and run outside it, so work may post more. runSync from
 * another thread posts a wrapper and waits on its own flag. Closing swaps in a static executor
 * that drops all work.
 */
#include "platform/executor/ManualExecutor.h"

#include <atomic>
#include <stdexcept>

namespace ferrowave {

namespace {
std::atomic<MainExecutor*> current{nullptr};

class ClosedExecutor final : public MainExecutor {
public:
    void post(std::function<void()>) override {}
    void runSync(const std::function<void()>&) override {}
    bool isMainThread() const override { return false; }
};
}  // namespace

MainExecutor& mainExecutor() {
    MainExecutor* e = current.load();
    // Using the executor before setMainExecutor throws rather than dereferencing null.
    if (e == nullptr) throw std::logic_error("no main executor has been set");
    return *e;
}

void setMainExecutor(MainExecutor* executor) { current.store(executor); }

void closeMainExecutor() {
    // Static, so the stored pointer stays valid for the rest of the process.
    static ClosedExecutor closed;
    current.store(&closed);
}

ManualExecutor::ManualExecutor() : owner_(std::this_thread::get_id()) {}

bool ManualExecutor::isMainThread() const { return std::this_thread::get_id() == owner_; }

void ManualExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // Wakes runUntil if it is waiting on an empty queue.
    cv_.notify_all();
}

void ManualExecutor::runSync(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    post([&] {
        fn();
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock lock(doneMutex);
    // Blocks until the owning thread serves the queue; if it never does, this waits forever.
    doneCv.wait(lock, [&] { return done; });
}

std::size_t ManualExecutor::runPending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

bool ManualExecutor::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (pred()) return true;
        std::unique_lock lock(mutex_);
        // On time-out, drains the queue one last time so work that came just before the deadline
        // still runs, then reports pred().
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
            lock.unlock();
            runPending();
            return pred();
        }
    }
}

}  // namespace ferrowave
