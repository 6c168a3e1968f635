#pragma once
// The Pi's API bases on its USB link, tried in order. A build setting (FERROWAVE_PI_BASES);
// tests hand the bridge bases of their own.
#include <string>
#include <vector>

namespace ferrowave {

const std::vector<std::string>& defaultPiBases();
// The hosts of those bases, in order, without repeats.
std::vector<std::string> piBaseHosts(const std::vector<std::string>& bases);

}  // namespace ferrowave
