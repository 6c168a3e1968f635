// Feeds arbitrary bytes to the beacon parser. The first two octets choose the primary channel
// (absent when 0) and the band; the rest is the element buffer, copied to an allocation of its
// exact size so that the sanitizer sees any read past its end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ieee80211/Beacon.h"
#include "ieee80211/PhyRate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ferrowave;
    if (size < 2) return 0;
    const std::optional<int> primary = data[0] ? std::optional<int>(data[0]) : std::nullopt;
    static const std::optional<std::string_view> bands[] = {std::nullopt, "2.4", "5", "6"};
    const auto band = bands[data[1] & 3];
    const std::size_t n = size - 2;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n ? n : 1]);
    if (n) std::memcpy(copy.get(), data + 2, n);
    const std::span<const std::uint8_t> elements(copy.get(), n);

    const BeaconDetails d = parseBeacon(elements, primary, band);
    // Invariants of the record whatever the input.
    if (d.channelUtilPct && (*d.channelUtilPct < 0 || *d.channelUtilPct > 100)) __builtin_trap();
    if (d.minBasicRateMbps && (d.basicRatesMbps.empty() || *d.minBasicRateMbps != d.basicRatesMbps.front())) __builtin_trap();
    if (d.maxRateMbps.has_value() != d.streams.has_value()) __builtin_trap();
    if (d.countryCode && d.countryCode->size() != 2) __builtin_trap();
    if (n > 0 && (!d.roamingR || !d.roamingK || !d.roamingV)) __builtin_trap();

    // The per-element decoders on the buffer as one body.
    ByteReader body(elements);
    (void)beacon::decodeRsn(body);
    (void)beacon::heOperationSpan(body, primary);
    (void)beacon::vhtOperationSpan(body);
    (void)beacon::ehtOperationSpan(body);
    (void)beacon::htOperationSpan(body, primary);
    return 0;
}
