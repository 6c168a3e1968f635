#include "ieee80211/Beacon.h"

#include <algorithm>
#include <cmath>

#include "ieee80211/PhyRate.h"

namespace ferrowave {

namespace beacon {

std::optional<RsnElement> decodeRsn(ByteReader body) {
    if (body.size() < 8) return std::nullopt;
    auto suite = [](ByteReader& r) -> std::optional<Suite> {
        auto b = r.bytes(4);
        if (!b) return std::nullopt;
        return Suite{{(*b)[0], (*b)[1], (*b)[2]}, (*b)[3]};
    };
    auto suites = [&](ByteReader& r, std::uint16_t count) -> std::optional<std::vector<Suite>> {
        auto list = r.sub(std::size_t{count} * 4);  // the whole list must fit before any is taken
        if (!list) return std::nullopt;
        std::vector<Suite> out;
        out.reserve(count);
        while (auto s = suite(*list)) out.push_back(*s);
        return out;
    };
    RsnElement rsn;
    auto version = body.u16le();
    auto group = suite(body);
    auto pairwiseCount = body.u16le();
    if (!version || !group || !pairwiseCount) return std::nullopt;
    rsn.version = *version;
    rsn.groupCipher = *group;
    auto pairwise = suites(body, *pairwiseCount);
    if (!pairwise) return std::nullopt;
    rsn.pairwiseCiphers = std::move(*pairwise);
    auto akmCount = body.u16le();
    if (!akmCount) return std::nullopt;
    auto akms = suites(body, *akmCount);
    if (!akms) return std::nullopt;
    rsn.akms = std::move(*akms);
    rsn.capabilities = body.u16le();
    return rsn;
}

}  // namespace beacon

namespace {

using namespace beacon;

// What each AKM suite of the IEEE OUI tells about the network.
enum AkmFlag : unsigned {
    Dot1X = 1u << 0,
    Psk = 1u << 1,
    Sae = 1u << 2,
    SuiteB192 = 1u << 3,
    Owe = 1u << 4,
    FastTransition = 1u << 5,
};
struct AkmRow {
    std::uint8_t type;
    unsigned flags;
};
constexpr std::array<AkmRow, 13> kAkmRows{{
    {1, Dot1X},                        // 802.1X
    {2, Psk},                          // PSK
    {3, FastTransition | Dot1X},       // FT over 802.1X
    {4, FastTransition | Psk},         // FT PSK
    {5, Dot1X},                        // 802.1X SHA-256
    {8, Sae},                          // SAE
    {9, FastTransition | Sae},         // FT over SAE
    {11, Dot1X},                       // Suite B SHA-256
    {12, SuiteB192},                   // Suite B 192 SHA-384
    {13, FastTransition | SuiteB192},  // FT over 802.1X SHA-384
    {18, Owe},                         // OWE
    {24, Sae},                         // SAE group-dependent hash
    {25, FastTransition | Sae},        // FT over SAE group-dependent hash
}};

// Security labels, first row whose flags are all set wins.
struct LabelRow {
    unsigned flags;
    const char* label;
};
constexpr std::array<LabelRow, 6> kSecurityLabels{{
    {Owe, "OWE"},
    {SuiteB192, "WPA3 Enterprise (192-bit)"},
    {Sae | Psk, "WPA2/WPA3 Personal"},
    {Sae, "WPA3 Personal"},
    {Psk, "WPA2 Personal"},
    {Dot1X, "WPA2 Enterprise"},
}};

void decodeBssLoad(ByteReader body, BeaconDetails& d) {
    auto stations = body.u16le();
    auto utilisation = body.u8();
    if (!stations || !utilisation) return;
    d.clients = *stations;
    d.channelUtilPct = static_cast<int>(std::round(*utilisation * 100.0 / 255.0));
}

void decodeCountry(ByteReader body, BeaconDetails& d) {
    auto a = body.u8();
    auto b = body.u8();
    auto letter = [](std::optional<std::uint8_t> c) {
        return c && ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'));
    };
    if (!letter(a) || !letter(b)) return;
    auto upper = [](std::uint8_t c) { return static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c); };
    d.countryCode = std::string{upper(*a), upper(*b)};
}

void decodeTim(ByteReader body, BeaconDetails& d) {
    if (!body.skip(1)) return;  // DTIM count
    if (auto period = body.u8()) d.dtimPeriod = *period;
}

// The AKM suites of an RSN body as flags, with its capabilities; nothing where decodeRsn gives
// nothing. Read in place: a beacon's security costs no allocation.
struct RsnSummary {
    unsigned flags = 0;
    std::optional<std::uint16_t> capabilities;
};
std::optional<RsnSummary> summariseRsn(ByteReader body) {
    if (body.size() < 8) return std::nullopt;
    if (!body.skip(2 + 4)) return std::nullopt;  // version, group cipher
    auto pairwiseCount = body.u16le();
    if (!pairwiseCount || !body.skip(std::size_t{*pairwiseCount} * 4)) return std::nullopt;
    auto akmCount = body.u16le();
    if (!akmCount) return std::nullopt;
    auto akms = body.bytes(std::size_t{*akmCount} * 4);
    if (!akms) return std::nullopt;
    RsnSummary rsn;
    for (std::size_t i = 0; i < akms->size(); i += 4) {
        const std::uint8_t* s = akms->data() + i;
        if (s[0] != 0x00 || s[1] != 0x0F || s[2] != 0xAC) continue;  // only the IEEE OUI's suites
        for (const auto& row : kAkmRows)
            if (row.type == s[3]) rsn.flags |= row.flags;
    }
    rsn.capabilities = body.u16le();
    return rsn;
}

void decodeRsnInto(ByteReader body, BeaconDetails& d) {
    auto rsn = summariseRsn(body);
    if (!rsn) return;
    const unsigned flags = rsn->flags;
    if (flags & FastTransition) d.roamingR = true;
    for (const auto& row : kSecurityLabels) {
        if ((flags & row.flags) == row.flags) {
            d.security = row.label;
            break;
        }
    }
    if (rsn->capabilities) {
        if (*rsn->capabilities & 0x0040)
            d.pmf = "required";
        else if (*rsn->capabilities & 0x0080)
            d.pmf = "capable";
        else
            d.pmf = "off";
    }
}

// Single-element fields in the order they are decoded; each row names the shortest body the
// element must have, and a shorter one is skipped rather than half-read.
struct FieldRule {
    ElementKey key;
    std::size_t minLength;
    void (*decode)(ByteReader body, BeaconDetails& details);
};
constexpr std::array<FieldRule, 4> kFieldRules{{
    {element(eid::BssLoad), 3, &decodeBssLoad},
    {element(eid::Country), 3, &decodeCountry},
    {element(eid::Tim), 2, &decodeTim},
    {element(eid::Rsn), 8, &decodeRsnInto},
}};

std::optional<std::string_view> phyGeneration(const ElementMap& e, std::optional<std::string_view> band) {
    if (e.has(extension(ext::EhtCapabilities))) return "Wi-Fi 7";
    if (e.has(extension(ext::HeCapabilities))) return band == "6" ? "Wi-Fi 6E" : "Wi-Fi 6";
    if (e.has(element(eid::VhtCapabilities))) return "Wi-Fi 5";
    if (e.has(element(eid::HtCapabilities))) return "Wi-Fi 4";
    return std::nullopt;
}

BasicRates basicRates(const ElementMap& e) {
    BasicRates rates;
    for (std::uint8_t id : {eid::SupportedRates, eid::ExtendedSupportedRates}) {
        auto body = e.body(element(id));
        if (!body) continue;
        for (std::uint8_t rate : body->rest())
            if (rate & 0x80) rates.add(rate & 0x7Fu);  // add() drops membership selectors
    }
    return rates;
}

bool bssTransition(const ElementMap& e) {
    auto caps = e.body(element(eid::ExtendedCapabilities), 3);
    if (!caps || !caps->skip(2)) return false;
    auto octet2 = caps->u8();
    return octet2 && (*octet2 & 0x08);  // capability bit 19
}

}  // namespace

BeaconDetails parseBeacon(std::optional<std::span<const std::uint8_t>> buffer, std::optional<int> primary,
                          std::optional<std::string_view> band) {
    BeaconDetails d;
    if (!buffer || buffer->empty()) return d;

    const ElementWalk walk = walkElements(*buffer);
    const ElementMap& e = walk.elements;

    d.phy = phyGeneration(e, band);
    d.basicRatesMbps = basicRates(e);
    if (!d.basicRatesMbps.empty()) d.minBasicRateMbps = d.basicRatesMbps.front();

    // Set whenever there are elements at all; the RSN step may still turn roamingR on.
    d.roamingR = e.has(element(eid::MobilityDomain));
    d.roamingK = e.has(element(eid::RmEnabledCapabilities));
    d.roamingV = bssTransition(e);

    for (const auto& rule : kFieldRules)
        if (auto body = e.body(rule.key, rule.minLength)) rule.decode(*body, d);

    const OperatingChannel channel = operatingChannel(e, primary);
    d.channelWidthMhz = channel.widthMhz;
    d.centerChannel = channel.centerChannel;
    if (auto rate = maxPhyRate(e, d.channelWidthMhz)) {
        d.maxRateMbps = rate->mbps;
        d.streams = rate->streams;
    }
    return d;
}

}  // namespace ferrowave
