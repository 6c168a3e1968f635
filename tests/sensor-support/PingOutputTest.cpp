#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/measure/MeasureProcess.h"
#include "shared/sensor-support/PingOutput.h"
#include "tests/sensor-support/oracle/OraclePing.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

std::string replies(std::initializer_list<const char*> times) {
    std::string out;
    int seq = 0;
    for (const char* t : times) out += "64 bytes from 10.0.0.1: icmp_seq=" + std::to_string(seq++) + " ttl=64 time=" + t + " ms\n";
    return out;
}

struct ParseCase {
    const char* name;
    std::string output;
    bool leg;
    std::int64_t sent = 0;
    std::int64_t received = 0;
    std::optional<double> rtt;
    std::optional<double> jitter;
};

TEST(MeasureParsePing, Table) {
    const std::string bsdSummary10 = "--- 10.0.0.1 ping statistics ---\n10 packets transmitted, 10 packets received, 0.0% packet loss\n"
                                     "round-trip min/avg/max/stddev = 10.000/11.300/13.000/0.900 ms\n";
    const ParseCase cases[] = {
        {"bsd ten replies", replies({"10", "12", "11", "11", "13", "10", "12", "11", "11", "12"}) + bsdSummary10, true, 10,
         10, 11.3, 12.0 / 9},
        {"one reply", replies({"1.5"}) + "1 packets transmitted, 1 packets received, 0.0% packet loss\n", true, 1, 1, 1.5,
         std::nullopt},
        {"all lost", "5 packets transmitted, 0 packets received, 100.0% packet loss\n", true, 5, 0, std::nullopt,
         std::nullopt},
        {"none sent", "0 packets transmitted, 0 packets received\n", false},
        {"too many sent", "1001 packets transmitted, 1 packets received\n", false},
        {"thousand", "1000 packets transmitted, 1000 packets received\n", true, 1000, 1000},
        {"more replies than requests", "3 packets transmitted, 4 packets received\n", false},
        {"replies without summary", replies({"1", "2"}), false},
        {"digits overflow", "99999999999999999999 packets transmitted, 1 packets received\n", false},
        {"no space before ms and capital TIME", "x time=10ms\ny time=12 ms\nz TIME=50 ms\nw time<11 ms\n"
                                                 "3 packets transmitted, 3 packets received\n",
         true, 3, 3, 11.0, 1.5},
        {"reply lines beyond the count all count", replies({"4", "4", "4"}) + "2 packets transmitted, 2 packets received\n",
         true, 2, 2, 4.0, 0.0},
        {"iputils form", replies({"0.048", "0.044"}) +
                             "\n--- 127.0.0.1 ping statistics ---\n2 packets transmitted, 2 received, 0% packet loss, time 203ms\n"
                             "rtt min/avg/max/mdev = 0.044/0.046/0.048/0.002 ms\n",
         true, 2, 2, 0.046, 0.004},
        {"iputils errors", "From 10.0.0.2 icmp_seq=1 Destination Host Unreachable\n\n"
                           "5 packets transmitted, 0 received, +5 errors, 100% packet loss, time 4080ms\n",
         true, 5, 0},
        {"iputils duplicates", replies({"1", "1"}) + "1 packets transmitted, 1 received, +1 duplicates, 0% packet loss\n",
         true, 1, 1, 1.0, 0.0},
        {"no summary after error", "ping: connect: Network is unreachable\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leg = parsePing(c.output, "t");
        ASSERT_EQ(leg.has_value(), c.leg);
        if (!leg) continue;
        EXPECT_EQ(leg->sent, c.sent);
        EXPECT_EQ(leg->received, c.received);
        EXPECT_EQ(leg->target, "t");
        ASSERT_EQ(leg->rtt_ms.has_value(), c.rtt.has_value());
        if (c.rtt) {
            EXPECT_NEAR(*leg->rtt_ms, *c.rtt, 1e-9);
        }
        ASSERT_EQ(leg->jitter_ms.has_value(), c.jitter.has_value());
        if (c.jitter) {
            EXPECT_NEAR(*leg->jitter_ms, *c.jitter, 1e-9);
        }
    }
}

TEST(MeasureParsePing, RealIputilsOutputAgainstLoopback) {
    auto ping = findExecutable({"/usr/bin/ping", "/bin/ping"});
    if (!ping) GTEST_SKIP() << "iputils ping is not installed";
    auto output = measureProcess(*ping, {"-n", "-c", "3", "-i", "0.2", "-W", "1", "127.0.0.1"}, 5000, {{"LC_ALL", "C"}});
    ASSERT_TRUE(output.has_value());
    auto leg = parsePing(*output, "127.0.0.1");
    ASSERT_TRUE(leg.has_value()) << *output;
    EXPECT_EQ(leg->sent, 3);
    EXPECT_EQ(leg->received, 3);
    ASSERT_TRUE(leg->rtt_ms.has_value());
    EXPECT_GT(*leg->rtt_ms, 0.0);
    EXPECT_TRUE(leg->jitter_ms.has_value());
}

// The hand-written reader against the earlier one built on ICU's regular expressions: the same
// leg, to the bit, or nothing from both.
void expectSameAsOracle(std::string_view text) {
    const auto mine = parsePing(text, "t");
    const auto theirs = oracle::parsePing(text, "t");
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << ::testing::PrintToString(std::string(text));
    if (!mine) return;
    EXPECT_EQ(mine->sent, theirs->sent) << ::testing::PrintToString(std::string(text));
    EXPECT_EQ(mine->received, theirs->received) << ::testing::PrintToString(std::string(text));
    auto bits = [](const std::optional<double>& v) {
        std::uint64_t b = 0;
        if (v) std::memcpy(&b, &*v, sizeof b);
        return std::pair{v.has_value(), b};
    };
    EXPECT_EQ(bits(mine->rtt_ms), bits(theirs->rtt_ms)) << ::testing::PrintToString(std::string(text));
    EXPECT_EQ(bits(mine->jitter_ms), bits(theirs->jitter_ms)) << ::testing::PrintToString(std::string(text));
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(MeasureParsePingDifferential, SeedsAndRealOutput) {
    for (const auto& entry : std::filesystem::directory_iterator(FERROWAVE_PING_SEEDS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        expectSameAsOracle(text.str());
    }
    if (auto ping = findExecutable({"/usr/bin/ping", "/bin/ping"})) {
        auto output = measureProcess(*ping, {"-n", "-c", "2", "-i", "0.2", "-W", "1", "127.0.0.1"}, 5000, {{"LC_ALL", "C"}});
        ASSERT_TRUE(output.has_value());
        expectSameAsOracle(*output);
    }
}

// Every Unicode scalar value (and a lone surrogate's bytes) beside a count, and between a reply
// time and its "ms": the readers agree on which characters are digits and which are white space.
TEST(MeasureParsePingDifferential, EveryCharacterBesideACountAndATime) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const std::string ch = utf8(c);  // a surrogate gives bytes that are not UTF-8
        expectSameAsOracle("x" + ch + "1 packets transmitted, 1 received\ntime=5" + ch + "ms time=7" + ch + "ms\n");
        if (::testing::Test::HasFailure()) return;
    }
}

// Lines built from the pieces the readers look at, and fixtures changed byte by byte: bytes that
// are not UTF-8, digits of other scripts, unusual spaces, cut and repeated pieces.
TEST(MeasureParsePingDifferential, GeneratedAndMutatedLines) {
    const std::vector<std::string> pieces = {
        "time=", "time<", "time", "TIME=", "=", "<", "1", "12", "0.5", "3.25", ".", "..", " ", "  ", "\t", "\n", "\r\n",
        "ms", " ms", "m", "s", " packets transmitted, ", "packets transmitted, ", " packets transmitted,", " received",
        " packets received", "received", "packets ", ", ", "0", "1000", "1001", "99999999999999999999", "\xc2\xa0",
        "\xe2\x80\x80", "\xe3\x80\x80", "\xc2\x85", "\xd9\xa3", "\xef\xbc\x91", "\xf0\x9d\x9f\x8e",
        "\xff", "\xc2", "\xe0\x80", "\xe0\xa0", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9d", "\x80",
        "\xd9", "\xe2\x80", std::string("\0", 1), "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 ", "+5 errors, "};
    std::mt19937 random(20261217);
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 14);
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
        expectSameAsOracle(text);
        if (::testing::Test::HasFailure()) return;
    }
    const std::string base = replies({"0.048", "0.044", "1.5"}) +
                             "--- 127.0.0.1 ping statistics ---\n3 packets transmitted, 3 received, 0% packet loss\n";
    for (int i = 0; i < 40000; ++i) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < edits; ++k) {
            const std::size_t at = random() % (text.size() + 1);
            const std::string& piece = pieces[random() % pieces.size()];
            switch (random() % 3) {
                case 0: text.insert(at, piece); break;
                case 1: if (at < text.size()) text.erase(at, 1 + random() % 4); break;
                default: if (at < text.size()) text[at] = static_cast<char>(random() % 256); break;
            }
        }
        expectSameAsOracle(text);
        if (::testing::Test::HasFailure()) return;
    }
}

PingLeg leg(std::int64_t sent, std::int64_t received, std::optional<double> rtt, const char* target) {
    return PingLeg{sent, received, rtt, std::nullopt, target};
}

TEST(MeasureBetterInternet, Table) {
    struct Case {
        const char* name;
        std::optional<PingLeg> a, b;
        const char* winner;  // target of the chosen leg, or nullptr
    };
    const Case cases[] = {
        {"no loss beats loss whatever the times", leg(10, 10, 20, "a"), leg(10, 9, 5, "b"), "a"},
        {"equal loss, faster b", leg(10, 10, 20, "a"), leg(10, 10, 15, "b"), "b"},
        {"full tie goes to a", leg(10, 10, 15, "a"), leg(10, 10, 15, "b"), "a"},
        {"a without time", leg(10, 10, std::nullopt, "a"), leg(10, 10, 30, "b"), "b"},
        {"both without time", leg(10, 10, std::nullopt, "a"), leg(10, 10, std::nullopt, "b"), "a"},
        {"loss as a fraction", leg(10, 5, 30, "a"), leg(20, 10, 20, "b"), "b"},
        {"b lower loss", leg(10, 8, 1, "a"), leg(10, 9, 100, "b"), "b"},
        {"only a", leg(10, 0, std::nullopt, "a"), std::nullopt, "a"},
        {"only b", std::nullopt, leg(10, 0, std::nullopt, "b"), "b"},
        {"neither", std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = betterInternet(c.a, c.b);
        if (!c.winner) {
            EXPECT_FALSE(r.has_value());
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->target, c.winner);
        }
    }
}

}  // namespace
}  // namespace ferrowave
