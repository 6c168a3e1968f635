#pragma once
// One timed name lookup. Through the system resolver (getaddrinfo) by default; when resolver
// addresses are configured, through a small client of our own that asks exactly those servers,
// so that the lookup can be pointed at a resolver of one's choosing (a loopback one in tests).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrowave::agent {

struct DnsLookupSettings {
    std::string name;
    // "a.b.c.d", "a.b.c.d:port", "::1" or "[::1]:port"; empty: the system resolver.
    std::vector<std::string> servers;
    std::chrono::milliseconds timeout{5000};
};

// Whether the name resolved to at least one address.
bool lookUpName(const DnsLookupSettings& settings);

// The query for the A records of `name` (recursion desired); nothing for a name that cannot be
// written as DNS labels.
std::optional<std::vector<std::uint8_t>> dnsQuery(const std::string& name, std::uint16_t id);
// Whether an answer to the query with that id reports success and holds an address record.
bool dnsAnswerHasAddress(std::span<const std::uint8_t> answer, std::uint16_t id);

}  // namespace ferrowave::agent
