// Ferrowave: the tray application that serves the web application on 127.0.0.1:7099.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fcntl.h>
#include <unistd.h>

#include "app/AppDelegate.h"
#include "app/bridge/CommandLine.h"
#include "app/bridge/ProcessValues.h"
#include "platform/executor/QtMainExecutor.h"
#include "platform/wifi/WiFi.h"
#include "shared/capture-core/VendorTable.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ferrowave;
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

    // Where there is no display the application runs headless, serving the bridge all the same.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    if (options.wifiEnvironment) {
        try {
            wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(*options.wifiEnvironment));
        } catch (const std::exception& e) {
            std::cerr << "Ferrowave: cannot use the Wi-Fi environment " << e.what() << "\n";
            return 2;
        }
    }

    setProcessOUI(loadBundledVendorTable());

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
    setMainExecutor(nullptr);
    return rc;
}
