// Every parser the agent's probes feed with outside text, on the same bytes. Each must return
// (or give nothing) without crashing, and what it returns must keep the promises callers rely on.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "agent/DnsLookup.h"
#include "agent/Probes.h"
#include "agent/Records.h"

using namespace ferrowave;
using namespace ferrowave::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& route : {parseRoute(text), parseProcRoute(text)}) {
        if (!route) continue;
        if (route->gateway.empty() || !withinCharacters(route->gateway, 45)) std::abort();
    }

    if (auto leg = parsePing(text, "target")) {
        if (leg->sent < 1 || leg->sent > 1000 || leg->received < 0 || leg->received > leg->sent) std::abort();
        if (leg->jitter_ms && !leg->rtt_ms) std::abort();
        // A leg that the parser gives must be writable into a sample.
        if (!encodeRecord(toJson(*leg))) std::abort();
    }

    if (size >= 2) {
        const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        (void)dnsAnswerHasAddress(std::span(data, size), id);
    }

    if (auto json = parseJson(text)) {
        if (auto sample = decodeSample(*json)) {
            // A decoded sample encodes again unless it holds text that is not UTF-8.
            (void)encodeRecord(toJson(*sample));
        }
        (void)decodeTargetsResponse(*json);
    }
    return 0;
}
