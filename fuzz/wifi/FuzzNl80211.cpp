// Feeds arbitrary bytes to the nl80211 side as the kernel's socket would: one datagram through
// the reply collector and every parser, the same bytes as one attribute payload, and as an
// element buffer to the PHY-mode and security derivation. The first octet chooses a dump or a
// single answer, the band and the radio a scan's end may name. The input is copied to an
// allocation of its exact size so that the sanitizer sees any read past its end.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "platform/wifi/nl80211/Nl80211Mapping.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"

namespace {

using namespace ferrowave;

constexpr std::uint16_t kFamily = 0x1C;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A channel of one of the three bands, with a raw width between the bounds its source can give:
// a scanned network's comes from its operation elements (20 to 320 MHz, the EHT Operation element
// giving 320 in any band), the interface's from the kernel's width (0 when it is one the Wi-Fi
// layer has no number for), and the supported channels stop at 160 MHz.
void checkChannel(const std::optional<wifi::Channel>& c, int lowestWidth, int widestWidth) {
    if (!c) return;
    check(c->band >= 1 && c->band <= 3);
    check(c->width >= lowestWidth && c->width <= widestWidth);
    check(c->number > 0 && nl80211::frequencyOfChannel(c->number, c->band).has_value());
}
constexpr int kUnknownWidth = 0, k20Mhz = 1, k160Mhz = 4, k320Mhz = 5;

template <typename T>
void checkUnique(const std::vector<T>& v) {
    check(std::set<T>(v.begin(), v.end()).size() == v.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const std::size_t n = size - 1;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n ? n : 1]);
    if (n) std::memcpy(copy.get(), data + 1, n);
    const nl::Bytes bytes(copy.get(), n);

    // As a datagram answering the request whose sequence number its first message carries.
    std::uint32_t seq = 0;
    if (n >= 12) std::memcpy(&seq, copy.get() + 8, 4);
    nl::ReplyCollector collector(kFamily, seq, selector & 1);
    collector.feed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const nl::Reply reply = collector.take();
    check(reply.error <= 0);

    nl80211::LinkReadings readings;
    nl80211::WiphyInfo wiphy;
    for (const auto& m : reply.messages) {
        if (auto i = nl80211::parseInterface(m)) readings.interface = *i;
        if (auto s = nl80211::parseStation(m)) readings.station = *s;
        if (auto s = nl80211::parseSurvey(m)) readings.survey.push_back(*s);
        nl80211::mergeWiphy(wiphy, m);
        if (auto b = nl80211::parseBss(m)) {
            const wifi::ScannedNetwork net = nl80211::scannedNetwork(*b, readings.survey);
            checkChannel(net.channel, k20Mhz, k320Mhz);
            checkUnique(net.phyModes);
            checkUnique(net.securities);
            check(!net.ssid || (!net.ssid->empty() && net.ssid->size() <= 32));
        }
    }
    for (const auto& c : nl80211::supportedChannels(wiphy)) checkChannel(c, k20Mhz, k160Mhz);
    readings.wiphy = wiphy;
    const wifi::InterfaceState state = nl80211::interfaceState(readings);
    checkChannel(state.channel, kUnknownWidth, k320Mhz);
    // The end of a scan, for the interface alone and for the interface or its radio: naming the
    // radio as well can only find more.
    const std::uint32_t wiphyIndex = selector >> 5;
    const auto ofInterface = nl80211::scanEvent(bytes, kFamily, 3, std::nullopt);
    const auto ofRadio = nl80211::scanEvent(bytes, kFamily, 3, wiphyIndex);
    check(!ofInterface || ofRadio);

    // As one attribute payload, every attribute read in every width and as a nest.
    const nl::Attributes attrs(bytes);
    for (const auto& a : attrs.all()) {
        (void)attrs.u8(a.type), (void)attrs.u16(a.type), (void)attrs.u32(a.type), (void)attrs.u64(a.type);
        (void)attrs.string(a.type);
        const nl::Attributes inner = attrs.nested(a.type);
        for (const auto& b : inner.all()) (void)inner.nested(b.type).wellFormed();
    }

    // As an element buffer.
    const int band = selector >> 1 & 3;
    checkUnique(nl80211::phyModesOf(bytes, band));
    checkUnique(nl80211::securitiesOf(bytes, selector & 0x10 ? std::optional<std::uint16_t>(0x0011) : std::nullopt));
    return 0;
}
