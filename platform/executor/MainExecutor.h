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

// Called once the main loop has ended for good. Background threads (a probe, a bridge
// connection) may still hop to the main thread while the program winds down; from now on their
// work is dropped instead of reaching a loop that no longer runs, and nothing throws or waits.
void closeMainExecutor();

}  // namespace ferrowave
