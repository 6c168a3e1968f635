// A stand-in for NetworkManager on a private bus (run under dbus-run-session): the manager's
// GetDeviceByIpIface and, per wireless device, RequestScan and the "LastScan" property. Each
// device behaves as its name says:
//   wlan0  scans: "LastScan" moves 300 ms after the request
//   wlan1  refuses the request as NetworkManager does for a device it cannot scan with
//   wlan2  accepts the request and never finishes a scan
//   wlan3  never answers the request
//   wlan4  scans, but has just been found: "LastScan" is -1 until its first scan, and as
//          NetworkManager does, that first scan sets it when it starts and again when it ends
// Any other name is a device it does not manage. Every call is appended to the record file as
// one line, and so is the end of every scan ("ScanFinished wlan0"); the bus address is written
// to the ready file once the name is owned.
//   fake_networkmanager <ready file> <record file>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Device {
    const char* name;
    const char* path;
    std::int64_t lastScan = 1000;
    std::optional<Clock::time_point> finishAt;
};

Device devices[] = {
    {"wlan0", "/org/freedesktop/NetworkManager/Devices/3"},
    {"wlan1", "/org/freedesktop/NetworkManager/Devices/4"},
    {"wlan2", "/org/freedesktop/NetworkManager/Devices/5"},
    {"wlan3", "/org/freedesktop/NetworkManager/Devices/6"},
    {"wlan4", "/org/freedesktop/NetworkManager/Devices/7", -1},
};
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
std::string recordFile;

void record(const std::string& line) {
    std::ofstream out(recordFile, std::ios::app);
    out << line << '\n';
}

Device* byPath(const char* path) {
    for (auto& d : devices)
        if (std::strcmp(d.path, path) == 0) return &d;
    return nullptr;
}

int getDevice(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    record(std::string("GetDeviceByIpIface ") + name);
    for (const auto& d : devices)
        if (std::strcmp(d.name, name) == 0) return sd_bus_reply_method_return(m, "o", d.path);
    return sd_bus_error_set(error, "org.freedesktop.NetworkManager.UnknownDevice", "No device found for the requested iface.");
}

void lastScanChanged(sd_bus* bus, const Device& d) {
    sd_bus_emit_properties_changed(bus, d.path, kWirelessInterface, "LastScan", nullptr);
}

int requestScan(sd_bus_message* m, void*, sd_bus_error* error) {
    Device* d = byPath(sd_bus_message_get_path(m));
    if (!d) return -ENOENT;
    record(std::string("RequestScan ") + d->name);
    if (std::strcmp(d->name, "wlan1") == 0)
        return sd_bus_error_set(error, "org.freedesktop.NetworkManager.Device.NotAllowed", "Scanning not allowed while unavailable");
    if (std::strcmp(d->name, "wlan3") == 0) {
        sd_bus_message_ref(m);  // kept, never answered
        return 1;
    }
    if (std::strcmp(d->name, "wlan0") == 0 || std::strcmp(d->name, "wlan4") == 0) {
        if (d->lastScan == -1) {
            d->lastScan = 2000;
            lastScanChanged(sd_bus_message_get_bus(m), *d);
        }
        d->finishAt = Clock::now() + std::chrono::milliseconds(300);
    }
    return sd_bus_reply_method_return(m, "");
}

int getLastScan(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    Device* d = byPath(path);
    return sd_bus_message_append(reply, "x", d ? d->lastScan : std::int64_t{-1});
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetDeviceByIpIface", "s", "o", getDevice, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kWireless[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RequestScan", "a{sv}", "", requestScan, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("LastScan", "x", getLastScan, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    recordFile = argv[2];
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return 3;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
        return 4;
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                 kManager, nullptr) < 0)
        return 5;
    for (const auto& d : devices)
        if (sd_bus_add_object_vtable(bus, nullptr, d.path, kWirelessInterface, kWireless, nullptr) < 0)
            return 5;
    if (sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0) < 0) return 6;
    {
        const std::string tmp = std::string(argv[1]) + ".tmp";
        std::ofstream(tmp) << address;
        std::rename(tmp.c_str(), argv[1]);
    }
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 7;
        for (auto& d : devices) {
            if (d.finishAt && Clock::now() >= *d.finishAt) {
                d.finishAt.reset();
                record(std::string("ScanFinished ") + d.name);
                d.lastScan += 5000;
                lastScanChanged(bus, d);
            }
        }
        if (r > 0) continue;
        if (sd_bus_wait(bus, 20'000) < 0) return 8;  // µs: the scan timers are looked at often enough
    }
}
