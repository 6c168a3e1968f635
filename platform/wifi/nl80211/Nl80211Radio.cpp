/*
 * Turns the nl80211 reading and a RadioWriter into a radio control and its interfaces.
 * makeNl80211Radio packs the transport, writer and settings into one Shared record. The control
 * picks the default interface and hands out an Nl80211Interface bound to its index. Each interface
 * method lists the kernel's interfaces afresh under the shared mutex and reads the one with that
 * index. Changes go through the writer after that reading has released the lock, and a failed
 * change is written to standard error.
 */
#include "platform/wifi/nl80211/Nl80211Radio.h"

#include <linux/nl80211.h>

#include <cstdio>
#include <mutex>

#include "platform/wifi/nl80211/Nl80211Mapping.h"

namespace ferrowave::nl80211 {

namespace {

// The writer for a live machine: each call is passed straight to the radio control functions, and
// power uses the sysfs root this writer was made with.
class LiveRadioWriter final : public RadioWriter {
public:
    explicit LiveRadioWriter(std::filesystem::path sys) : sys_(std::move(sys)) {}
    ControlResult setPower(const std::string& phyName, bool on) override {
        return setRadioPower(phyName, on, sys_);
    }
    ControlResult setInterfaceType(std::uint32_t ifindex, std::uint32_t iftype) override {
        return nl80211::setInterfaceType(ifindex, iftype);
    }
    ControlResult setChannel(std::uint32_t ifindex, const wifi::Channel& channel, bool ht) override {
        return nl80211::setChannel(ifindex, channel, ht);
    }

private:
    std::filesystem::path sys_;
};

// Shared by the control and every interface it handed out: one conversation with the kernel
// at a time.
struct Shared {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<RadioWriter> writer;
    ClientSettings settings;
    // Every reading of the kernel takes this lock; the writer's calls are made only after the
    // reading has released it.
    std::mutex mutex;
};

// A failed change is worth a line in the helper's journal: the engine only learns yes or no.
bool logged(const ControlResult& r) {
    // The result's message goes to standard error only on failure; the returned flag is the
    // result's own.
    if (!r.ok()) std::fprintf(stderr, "FerrowaveCaptureHelper: %s\n", r.message.c_str());
    return r.ok();
}

class Nl80211Interface final : public wifi::RadioInterface {
public:
    Nl80211Interface(std::shared_ptr<Shared> shared, std::uint32_t ifindex) : s_(std::move(shared)), ifindex_(ifindex) {}

    std::string name() override {
        auto r = read();
        return r ? r->state.name : std::string();
    }
    bool powerOn() override {
        auto r = read();
        return r && r->state.powerOn;
    }
    bool setPower(bool on) override {
        auto r = read();
        if (!r || r->phyName.empty()) return false;
        // Nothing is written when the radio already reads as wanted; a write that fails stops here
        // without a second read.
        if (r->state.powerOn != on && !logged(s_->writer->setPower(r->phyName, on))) return false;
        // The answer is the state read back, so a write the kernel took but the radio did not
        // follow still returns false.
        return powerOn() == on;
    }
    std::vector<wifi::Channel> supportedChannels() override {
        auto r = read();
        return r ? r->state.supportedChannels : std::vector<wifi::Channel>{};
    }
    bool setChannel(const wifi::Channel& channel) override {
        auto r = read();
        if (!r) return false;
        // A radio that did not list its bands is set as before: as one with HT.
        const bool ht = !r->wiphy || bandHasHt(*r->wiphy, channel.band);
        return logged(s_->writer->setChannel(ifindex_, channel, ht));
    }
    std::optional<wifi::Channel> channel() override {
        auto r = read();
        return r ? r->state.channel : std::nullopt;
    }
    wifi::PhyMode activePHYMode() override {
        auto r = read();
        return r ? r->state.activePHYMode : wifi::PhyMode::None;
    }
    bool setMonitorMode(bool on) override {
        if (!read()) return false;
        // Leaving monitor mode always sets the station type, whatever the interface was before;
        // the read only checks that the interface still exists.
        return logged(s_->writer->setInterfaceType(ifindex_, on ? NL80211_IFTYPE_MONITOR : NL80211_IFTYPE_STATION));
    }
    bool inMonitorMode() override {
        // Only the interface list is read here, not the full state, because the listing already
        // carries the type.
        std::lock_guard lock(s_->mutex);
        auto family = s_->transport->family();
        if (!family) return false;
        for (const auto& info : listInterfaces(*s_->transport, *family, s_->settings.requestTimeout))
            if (info.ifindex == ifindex_) return info.iftype == NL80211_IFTYPE_MONITOR;
        return false;
    }

private:
    // The bound interface as the kernel lists it now; nothing once it is gone.
    std::optional<InterfaceReading> read() {
        std::lock_guard lock(s_->mutex);
        auto family = s_->transport->family();
        if (!family) return std::nullopt;
        for (const auto& info : listInterfaces(*s_->transport, *family, s_->settings.requestTimeout))
            if (info.ifindex == ifindex_) return readInterface(*s_->transport, *family, info, s_->settings);
        return std::nullopt;
    }

    std::shared_ptr<Shared> s_;
    std::uint32_t ifindex_;
};

class Nl80211Radio final : public wifi::RadioControl {
public:
    explicit Nl80211Radio(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
    std::shared_ptr<wifi::RadioInterface> defaultInterface() override {
        std::optional<InterfaceInfo> chosen;
        {
            std::lock_guard lock(s_->mutex);
            auto family = s_->transport->family();
            if (!family) return nullptr;
            chosen = nl80211::defaultInterface(listInterfaces(*s_->transport, *family, s_->settings.requestTimeout));
        }
        // An interface index of 0 is treated as no interface.
        if (!chosen || chosen->ifindex == 0) return nullptr;
        return std::make_shared<Nl80211Interface>(s_, chosen->ifindex);
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace

std::shared_ptr<RadioWriter> makeLiveRadioWriter(std::filesystem::path sysfsRoot) {
    return std::make_shared<LiveRadioWriter>(std::move(sysfsRoot));
}

std::shared_ptr<wifi::RadioControl> makeNl80211Radio(std::shared_ptr<Transport> transport,
                                                     std::shared_ptr<RadioWriter> writer, ClientSettings settings) {
    auto shared = std::make_shared<Shared>();
    shared->transport = std::move(transport);
    shared->writer = std::move(writer);
    shared->settings = std::move(settings);
    return std::make_shared<Nl80211Radio>(std::move(shared));
}

std::shared_ptr<wifi::RadioControl> makeNl80211Radio() {
    // Default ClientSettings: the /sys root and no fresh-scan requester.
    return makeNl80211Radio(makeLibnlTransport(), makeLiveRadioWriter());
}

}  // namespace ferrowave::nl80211
