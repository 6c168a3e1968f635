/*
 * Splits the build setting's comma-separated Pi base URLs into a vector once, on first use, and
 * reduces a list of bases to their distinct hosts in first-seen order.
 */
#include "app/pi/PiSettings.h"

#include <algorithm>

#include "app/pi/PiTransport.h"

#ifndef FERROWAVE_PI_BASES
#define FERROWAVE_PI_BASES "http://198.18.42.1:7098,http://169.254.42.1:7098"
#endif

namespace ferrowave {

const std::vector<std::string>& defaultPiBases() {
    static const std::vector<std::string> bases = [] {
        std::vector<std::string> out;
        const std::string all = FERROWAVE_PI_BASES;
        std::size_t start = 0;
        while (start <= all.size()) {
            // A missing comma gives npos, clamped to the end so the last entry is taken; empty
            // entries such as "a,,b" or a trailing comma are skipped.
            const std::size_t comma = std::min(all.find(',', start), all.size());
            if (comma > start) out.push_back(all.substr(start, comma - start));
            start = comma + 1;
        }
        return out;
    }();
    return bases;
}

std::vector<std::string> piBaseHosts(const std::vector<std::string>& bases) {
    std::vector<std::string> hosts;
    for (const auto& base : bases) {
        const auto host = piBaseHost(base);
        // Bases that piBaseHost rejects are dropped, not reported.
        if (host && std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) hosts.push_back(*host);
    }
    return hosts;
}

}  // namespace ferrowave
