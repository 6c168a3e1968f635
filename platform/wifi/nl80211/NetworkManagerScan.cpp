#include "platform/wifi/nl80211/NetworkManagerScan.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "common/LoadedLibrary.h"

namespace ferrowave::nl80211 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// One call waits at most this long, however much of the whole wait is left: a NetworkManager
// that hangs is given up on well before the scan's own bound.
constexpr std::chrono::milliseconds kCallLimit{5000};
// How often "LastScan" is read while the scan runs.
constexpr std::chrono::milliseconds kPollInterval{100};

// sd-bus, loaded the first time a scan is asked for: the sensor agent and a run of the application
// that never asks for one do not map libsystemd and the five libraries it brings.
struct SdBus {
    decltype(&::sd_bus_call) sd_bus_call;
    decltype(&::sd_bus_error_free) sd_bus_error_free;
    decltype(&::sd_bus_flush_close_unref) sd_bus_flush_close_unref;
    decltype(&::sd_bus_message_append) sd_bus_message_append;
    decltype(&::sd_bus_message_close_container) sd_bus_message_close_container;
    decltype(&::sd_bus_message_enter_container) sd_bus_message_enter_container;
    decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call;
    decltype(&::sd_bus_message_open_container) sd_bus_message_open_container;
    decltype(&::sd_bus_message_read) sd_bus_message_read;
    decltype(&::sd_bus_message_unref) sd_bus_message_unref;
    decltype(&::sd_bus_new) sd_bus_new;
    decltype(&::sd_bus_open_system) sd_bus_open_system;
    decltype(&::sd_bus_set_address) sd_bus_set_address;
    decltype(&::sd_bus_set_bus_client) sd_bus_set_bus_client;
    decltype(&::sd_bus_start) sd_bus_start;
};

SdBus loadSdBus() {
    void* library = openLibraryForGood("libsystemd.so.0", "libsystemd");
    SdBus f{};
    auto bind = [&](const char* name, auto& into) { bindFunction(library, name, into, "libsystemd"); };
    bind("sd_bus_call", f.sd_bus_call);
    bind("sd_bus_error_free", f.sd_bus_error_free);
    bind("sd_bus_flush_close_unref", f.sd_bus_flush_close_unref);
    bind("sd_bus_message_append", f.sd_bus_message_append);
    bind("sd_bus_message_close_container", f.sd_bus_message_close_container);
    bind("sd_bus_message_enter_container", f.sd_bus_message_enter_container);
    bind("sd_bus_message_new_method_call", f.sd_bus_message_new_method_call);
    bind("sd_bus_message_open_container", f.sd_bus_message_open_container);
    bind("sd_bus_message_read", f.sd_bus_message_read);
    bind("sd_bus_message_unref", f.sd_bus_message_unref);
    bind("sd_bus_new", f.sd_bus_new);
    bind("sd_bus_open_system", f.sd_bus_open_system);
    bind("sd_bus_set_address", f.sd_bus_set_address);
    bind("sd_bus_set_bus_client", f.sd_bus_set_bus_client);
    bind("sd_bus_start", f.sd_bus_start);
    return f;
}

// Nothing when libsystemd cannot be loaded: then there is no bus to ask.
const SdBus* sdBus() {
    static const std::optional<SdBus> loaded = []() -> std::optional<SdBus> {
        try {
            return loadSdBus();
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }();
    return loaded ? &*loaded : nullptr;
}

struct BusClose {
    void operator()(sd_bus* b) const { sdBus()->sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sdBus()->sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

Bus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sdBus()->sd_bus_open_system(&raw) < 0) return nullptr;
        return Bus(raw);
    }
    if (sdBus()->sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sdBus()->sd_bus_set_address(raw, address.c_str()) < 0 || sdBus()->sd_bus_set_bus_client(raw, 1) < 0 || sdBus()->sd_bus_start(raw) < 0)
        return nullptr;
    return bus;
}

struct CallResult {
    Message reply;
    bool timedOut = false;
};

// One method call bounded by the deadline; `fill` appends the arguments.
template <typename Fill>
CallResult call(sd_bus* bus, const char* path, const char* interface, const char* member, Clock::time_point deadline,
                Fill&& fill) {
    CallResult out;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        out.timedOut = true;
        return out;
    }
    const auto limit = std::min<std::chrono::microseconds>(left, kCallLimit);
    sd_bus_message* raw = nullptr;
    if (sdBus()->sd_bus_message_new_method_call(bus, &raw, kService, path, interface, member) < 0) return out;
    Message request(raw);
    if (!fill(request.get())) return out;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sdBus()->sd_bus_call(bus, request.get(), static_cast<std::uint64_t>(limit.count()), &error, &reply);
    out.timedOut = r == -ETIMEDOUT;
    sdBus()->sd_bus_error_free(&error);
    if (r >= 0) out.reply.reset(reply);
    return out;
}

// The device's "LastScan": CLOCK_BOOTTIME milliseconds of the last finished scan, -1 for none.
CallResult lastScan(sd_bus* bus, const std::string& device, Clock::time_point deadline, std::optional<std::int64_t>& value) {
    value.reset();
    CallResult r = call(bus, device.c_str(), kProperties, "Get", deadline, [](sd_bus_message* m) {
        return sdBus()->sd_bus_message_append(m, "ss", kWireless, "LastScan") >= 0;
    });
    std::int64_t v = 0;
    if (r.reply && sdBus()->sd_bus_message_enter_container(r.reply.get(), 'v', "x") > 0 &&
        sdBus()->sd_bus_message_read(r.reply.get(), "x", &v) > 0)
        value = v;
    return r;
}

class NetworkManagerScan final : public FreshScanRequester {
public:
    explicit NetworkManagerScan(std::string address) : address_(std::move(address)) {}

    FreshScanOutcome requestScan(const std::string& interfaceName, std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        if (sdBus() == nullptr) return FreshScanOutcome::Unavailable;
        // A connection of its own per scan: sd-bus connections are not shared between threads,
        // and scans are seconds apart.
        Bus bus = connect(address_);
        if (!bus) return FreshScanOutcome::Unavailable;

        CallResult found = call(bus.get(), kManagerPath, kManager, "GetDeviceByIpIface", deadline,
                                [&](sd_bus_message* m) { return sdBus()->sd_bus_message_append(m, "s", interfaceName.c_str()) >= 0; });
        const char* path = nullptr;
        if (!found.reply || sdBus()->sd_bus_message_read(found.reply.get(), "o", &path) <= 0 || !path)
            return found.timedOut ? FreshScanOutcome::TimedOut : FreshScanOutcome::Unavailable;
        const std::string device = path;

        std::optional<std::int64_t> before;
        if (CallResult r = lastScan(bus.get(), device, deadline, before); !before)
            return r.timedOut ? FreshScanOutcome::TimedOut : FreshScanOutcome::Unavailable;

        CallResult asked = call(bus.get(), device.c_str(), kWireless, "RequestScan", deadline, [](sd_bus_message* m) {
            // No options: every channel, the wildcard name.
            return sdBus()->sd_bus_message_open_container(m, 'a', "{sv}") >= 0 && sdBus()->sd_bus_message_close_container(m) >= 0;
        });
        if (!asked.reply) return asked.timedOut ? FreshScanOutcome::TimedOut : FreshScanOutcome::Refused;

        // A device NetworkManager has just found has "LastScan" -1 until a scan completes, and
        // its first scan sets the time already when it starts: from -1 the first change is the
        // start and only the second one the end.
        int changesLeft = *before == -1 ? 2 : 1;
        std::int64_t seen = *before;
        for (;;) {
            std::optional<std::int64_t> now;
            CallResult r = lastScan(bus.get(), device, deadline, now);
            if (now && *now != seen) {
                seen = *now;
                if (--changesLeft == 0) return FreshScanOutcome::Done;
            }
            const auto left = deadline - Clock::now();
            if (r.timedOut || left <= Clock::duration::zero()) return FreshScanOutcome::TimedOut;
            std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, left));
        }
    }

private:
    std::string address_;
};

}  // namespace

std::shared_ptr<FreshScanRequester> makeNetworkManagerScan(std::string busAddress) {
    return std::make_shared<NetworkManagerScan>(std::move(busAddress));
}

}  // namespace ferrowave::nl80211
