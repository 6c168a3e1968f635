#pragma once
// The one way the application quits. The tray menu's "Quit Ferrowave", SIGTERM and SIGINT all
// come here, so that a recording holding the radio ends and gives Wi-Fi back before the process
// goes.
#include <functional>

namespace ferrowave {

class QuitRequest {
public:
    // What a quit needs of the capture controller.
    struct Radio {
        std::function<bool()> isBusy;
        // Ends the recording and calls its argument on the main thread once the radio is free.
        std::function<void(std::function<void()>)> beginTermination;
    };

    QuitRequest(Radio radio, std::function<void()> terminate);

    // Quits now, or once the recording has let the radio go. Requests while a quit is under way
    // change nothing. Main thread.
    void request();
    bool requested() const { return requested_; }

private:
    Radio radio_;
    std::function<void()> terminate_;
    bool requested_ = false;
};

}  // namespace ferrowave
