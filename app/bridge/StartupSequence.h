#pragma once
#include <functional>

namespace ferrowave {

// The fixed launch order of the application: sensor management, location, the remote poller,
// the loopback servers, the menu. The bridge step's result (whether this copy owns the bridge
// port) is handed to the menu step and returned.
struct StartupSequence {
    static bool start(const std::function<void()>& sensor, const std::function<void()>& location,
                      const std::function<void()>& remote, const std::function<bool()>& bridge,
                      const std::function<void(bool)>& menu) {
        sensor();
        location();
        remote();
        bool running = bridge();
        menu(running);
        return running;
    }
};

}  // namespace ferrowave
