/*
 * Fills the MenuServices that the status menu calls at run time, each entry a lambda over one of
 * the program's shared objects (readings, remote pairing, Pi bridge, capture, location access,
 * Wi-Fi, login item). collect gathers a whole MenuSnapshot in one call and may run off the main
 * thread, which is why the vendor lookup it uses is locked. Version and build come from
 * compile-time macros and are left unset when empty.
 */
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/scanner/LocationAccess.h"
#include "app/capture/CaptureController.h"
#include "app/menu/LoginItem.h"
#include "app/menu/qt/StatusMenuQt.h"
#include "app/sensor/SensorManagement.h"
#include "platform/paths/Paths.h"
#include "platform/wifi/WiFi.h"
#include "shared/sensor-support/AgentVersion.h"

#ifndef FERROWAVE_VERSION
// Left empty, nonEmpty turns it into nullopt, so the menu treats the version as unknown.
#define FERROWAVE_VERSION ""
#endif
#ifndef FERROWAVE_APP_BUILD
#define FERROWAVE_APP_BUILD ""
#endif

namespace ferrowave {

namespace {

// Reads the /proc link to the running executable; if that fails it falls back to the bare name
// "Ferrowave", so the login item always gets a program.
std::string runningProgram() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("Ferrowave") : path.string();
}

// text must not be null; an empty string gives nullopt.
std::optional<std::string> nonEmpty(const char* text) {
    return *text ? std::optional<std::string>(text) : std::nullopt;
}

// The menu's vendor entry for the associated network's prefix. The bundled table does not change
// while the program runs, so it is read once per prefix, not at every refresh (reading and
// checking the whole file was most of an idle tray's work).
VendorTable menuVendors(const std::string& prefix) {
    // Caches a single prefix with its table, so lookups of A, A, B load twice, but alternating A,
    // B loads every time; the mutex covers calls from the off-main collection.
    static std::mutex lock;
    static std::optional<std::pair<std::string, VendorTable>> last;
    std::lock_guard hold(lock);
    if (!last || last->first != prefix) last.emplace(prefix, loadBundledVendorTable({prefix}));
    // Returned by copy, so the caller keeps it after the lock is released.
    return last->second;
}

// Built anew on each call, so enabled() reflects the login setting at that moment.
LoginItem loginItem() { return LoginItem(paths::home(), runningProgram()); }

}  // namespace

// readings is captured by reference and must outlive every service set here.
void addReadingsServices(MenuServices& s, TessalyReadings& readings) {
    s.readingsFailure = [&readings] { return readings.failure(); };
    s.sensorLog = [&readings] { return readings.logURL().string(); };
    s.sending = [&readings] { return readings.sending(); };
    s.setSending = [&readings](bool on, std::function<void(std::optional<std::string>)> done) {
        readings.setSending(on, std::move(done));
    };
    s.stray = [&readings] { return readings.strayHere(); };
    s.stopStray = [&readings](std::vector<SensorProcess> list, bool confirmed) {
        readings.stop(std::move(list), confirmed);
    };
}

MenuServices liveMenuServices(std::function<void()> quit) {
    MenuServices s;
    s.collect = [] {
        MenuSnapshot snap;
        auto& readings = TessalyReadings::shared();
        auto& remote = RemoteScopelle::shared();
        snap.readingsStatus = readings.agentStatus();
        snap.sending = readings.sending();
        snap.namesHidden = readings.namesHidden();
        snap.stray = readings.strayHere();
        snap.paired = remote.paired();
        snap.allowed = remote.allowed();
        snap.inApplications = readings.inApplications();
        snap.wifi = wifi::currentWiFi()->interfaceState();
        // Vendors are looked up only when a BSSID is known and yields a prefix; otherwise
        // snap.vendors keeps its default.
        if (snap.wifi && snap.wifi->bssid)
            if (auto prefix = vendorPrefix(*snap.wifi->bssid)) snap.vendors = menuVendors(*prefix);
        snap.loginEnabled = loginItem().enabled();
        return snap;
    };
    s.piState = [] { return PiBridge::shared().menuState(); };
    s.radioBusy = [] { return CaptureController::shared().isRadioBusy(); };
    s.setupText = [] { return CaptureController::shared().setupText(); };
    s.note = [] { return RemoteScopelle::shared().note(); };
    s.pairConnectedPi = [] { return PiBridge::shared().pairConnectedPi(); };
    s.pairPi = [](const std::string& code) { return PiBridge::shared().pairCode(code); };
    s.openCapture = [] { CaptureController::shared().openWindow(); };
    s.pairingPrompt = [] { return TessalyReadingsPolicy::pairingPrompt(); };
    s.pairTessaly = [](const std::string& code) {
        // Location access is requested from the completion callback passed to pair.
        RemoteScopelle::shared().pair(code, [] { LocationAccess::shared().request(); });
    };
    s.allowed = [] { return RemoteScopelle::shared().allowed(); };
    s.setAllowed = [](bool on) { RemoteScopelle::shared().setAllowed(on); };
    s.requestLocation = [] { LocationAccess::shared().request(); };
    s.loginEnabled = [] { return loginItem().enabled(); };
    s.setLoginEnabled = [](bool on) { loginItem().setEnabled(on); };
    addReadingsServices(s, TessalyReadings::shared());
    s.quit = std::move(quit);
    s.appVersion = nonEmpty(FERROWAVE_VERSION);
    s.build = nonEmpty(FERROWAVE_APP_BUILD);
    s.systemVersion = [] { return sensor::systemVersionText(); };
    return s;
}

}  // namespace ferrowave
