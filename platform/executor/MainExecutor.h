#pragma once
// The hop onto the application's main thread. Logic that keeps its state on the main thread
// (the capture controller, the menu) reaches it only through this interface: the program runs
// it on the Qt event loop, logic tests on a ManualExecutor they drive themselves.
#include <functional>

namespace ferrowave {

class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Runs fn later on the main thread; returns at once.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the main thread and returns when it has run; runs it inline on the main thread.
    virtual void runSync(const std::function<void()>& fn) = 0;
    virtual bool isMainThread() const = 0;
};

// The process-wide main executor; set once by the program (or a test) before use.
MainExecutor& mainExecutor();
void setMainExecutor(MainExecutor* executor);

}  // namespace ferrowave
