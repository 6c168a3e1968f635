// Ferrowave: the tray application that serves the web application on 127.0.0.1:7099.
#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "app/AppDelegate.h"
#include "app/bridge/CommandLine.h"
#include "app/scanner/ProcessValues.h"
#include "platform/executor/QtMainExecutor.h"
#include "platform/wifi/WiFi.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"
#include "shared/capture-core/VendorTable.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

bool isSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Whether an X server at `display` lets us in within `timeout`. The probe runs on a thread of its
// own, left behind when a server accepts the connection and then never answers.
bool xDisplayAnswers(const char* display, std::chrono::milliseconds timeout) {
    struct Probe {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> answered;
    };
    auto probe = std::make_shared<Probe>();
    std::thread([probe, name = std::string(display)] {
        xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        std::lock_guard lock(probe->mutex);
        probe->answered = ok;
        probe->done.notify_all();
    }).detach();
    std::unique_lock lock(probe->mutex);
    probe->done.wait_for(lock, timeout, [&] { return probe->answered.has_value(); });
    return probe->answered.value_or(false);
}

// Qt's xcb plugin ends the process when the display cannot be opened (common under sudo or ssh,
// where DISPLAY outlives its server) and hangs on a server that never answers. Unless the user
// chose a platform, offer Qt only the displays that work, offscreen last, so the bridge is served
// whatever the display does; a Wayland session keeps its own display first, as Qt would choose.
void chooseQtPlatform() {
    if (isSet("QT_QPA_PLATFORM")) return;
    const bool x = isSet("DISPLAY") && xDisplayAnswers(std::getenv("DISPLAY"), std::chrono::seconds(5));
    const bool wayland = isSet("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const bool waylandFirst = wayland && session != nullptr && std::strcmp(session, "wayland") == 0;
    std::string platforms;
    if (waylandFirst) platforms += "wayland;";
    if (x) platforms += "xcb;";
    if (wayland && !waylandFirst) platforms += "wayland;";
    platforms += "offscreen";
    ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ferrowave;
    // A scan answer of many networks (hundreds of kilobytes) is built on one pool thread and freed
    // on another after the reader has sent it. With the allocator's defaults each such answer
    // grows a thread's heap and the free gives the pages straight back, so the next answer faults
    // them in again: at eight clients on a thousand networks that churn cost a third of the
    // bridge's throughput. Blocks under 4 MiB come from the heaps, and a heap keeps up to 8 MiB
    // free at its top; the bridge still trims after answers of a megabyte or more.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parseCommandLine(args);
    if (!parsed.options) {
        std::cerr << "Ferrowave: " << parsed.error << "\n\n" << usageText();
        return 2;
    }
    const CommandLine& options = *parsed.options;
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    if (options.version) {
        std::cout << "Ferrowave " << FERROWAVE_VERSION << "\n";
        return 0;
    }

    // Where no display can be opened the application runs headless, serving the bridge all the same.
    chooseQtPlatform();

    if (options.wifiEnvironment) {
        try {
            wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(*options.wifiEnvironment));
        } catch (const std::exception& e) {
            std::cerr << "Ferrowave: cannot use the Wi-Fi environment " << e.what() << "\n";
            return 2;
        }
    } else {
        // The machine's own radio; without an nl80211 driver it reports no Wi-Fi interface.
        wifi::setCurrentWiFi(nl80211::makeNl80211WiFi());
    }

    useBundledProcessOUI();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ferrowave"));
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainExecutor executor;
    setMainExecutor(&executor);

    AppDelegate delegate(options);

    // SIGTERM and SIGINT go through the same quit as the menu's, so a recording is never cut.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        std::signal(SIGTERM, onTerminationSignal);
        std::signal(SIGINT, onTerminationSignal);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char c;
        (void)!::read(signalPipe[0], &c, 1);
        delegate.requestQuit();
    });

    delegate.applicationDidFinishLaunching();
    int rc = app.exec();
    closeMainExecutor();
    return rc;
}
