#pragma once
// One background thread that runs the work handed to it in order, one item at a time. Blocking
// work (the monitoring service, systemctl, the process table) goes here so that the main thread
// never waits for it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrowave {

class SerialQueue {
public:
    SerialQueue() : thread_([this] { loop(); }) {}
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            work_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    // Until everything handed over so far has run.
    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return stopping_ || (work_.empty() && !running_); });
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (stopping_) return;
            auto item = std::move(work_.front());
            work_.pop_front();
            running_ = true;
            lock.unlock();
            try {
                item();
            } catch (...) {
                // One failing item must not end the queue.
            }
            lock.lock();
            running_ = false;
            if (work_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> work_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ferrowave
