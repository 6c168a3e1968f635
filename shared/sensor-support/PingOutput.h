#pragma once
// One ping run boiled down to a leg (requests, replies, mean reply time, jitter), and the choice
// between the two internet legs of a measurement. Pure functions, safe to call from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowave {

struct PingLeg {
    std::int64_t sent = 0;
    std::int64_t received = 0;
    std::optional<double> rtt_ms;     // mean of every reply time printed
    std::optional<double> jitter_ms;  // mean absolute difference of successive reply times
    std::string target;
};

// Reads the text one ping run printed (standard output and error together). Understands the
// summary of BSD ping ("N packets transmitted, M packets received") and of iputils ping
// ("N packets transmitted, M received"). Nothing when no usable summary is found.
std::optional<PingLeg> parsePing(std::string_view output, std::string target);

// The better of two internet legs: smaller loss first, then the smaller mean time (absent counts
// as infinite); a full tie goes to the first.
std::optional<PingLeg> betterInternet(const std::optional<PingLeg>& a, const std::optional<PingLeg>& b);

}  // namespace ferrowave
