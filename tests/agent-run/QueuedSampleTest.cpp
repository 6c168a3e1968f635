// A queue element is checked on loading without being built: the check must accept exactly the
// texts that parse and decode, and find the same sample time the decoded sample holds.
#include <gtest/gtest.h>

#include <random>

#include "agent/LocalStore.h"
#include "agent/QueuedSample.h"

using namespace ferrowave;
using namespace ferrowave::agent;

namespace {

// What the decoder says of a text: the sample time when it parses and decodes.
std::optional<std::int64_t> decoderSays(const std::string& text) {
    auto j = parseJson(text);
    if (!j) return std::nullopt;
    auto p = decodePending(*j);
    if (!p) return std::nullopt;
    return p->sample.timestamp;
}

// An element with every member the records know, and some they do not.
Json fullElement() {
    Pending p;
    p.sample.timestamp = 1'700'000'000'123;
    p.sample.associated = true;
    p.sample.signal_dbm = -58;
    p.sample.tx_rate_mbps = 573.5;
    p.sample.frequency_mhz = 5180;
    p.sample.channel = 36;
    p.sample.bssid = "aa:bb:cc:00:11:22";
    p.sample.gateway = PingLeg{20, 19, 2.5, 0.25, "192.168.1.1"};
    p.sample.internet = PingLeg{20, 20, std::nullopt, std::nullopt, "1.1.1.1"};
    p.sample.speed = SpeedResult{1'700'000'000'000, 100.0, std::nullopt};
    p.sample.dns_lookup_ms = 12.5;
    p.sample.http_loads = std::vector<HTTPLoad>{{"t1", "https://www.example.com/", 120.0}, {std::nullopt, "http://a/", 3}};
    p.status = SensorStatus{"mac-0.5.0", "wlan0", "192.168.1.1", "Lab/5G", "none"};
    Json j = toJson(p);
    j["future"] = {{"nested", Json::array({1, "two", nullptr})}};
    j["sample"]["extra"] = Json::array();
    return j;
}

// Every place in a value, as JSON pointers.
void placesOf(const Json& j, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
    out.push_back(at);
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) placesOf(it.value(), at / it.key(), out);
    else if (j.is_array())
        for (std::size_t i = 0; i < j.size(); ++i) placesOf(j[i], at / i, out);
}

}  // namespace

TEST(QueuedSampleCheck, AgreesWithTheDecoderOnHandPickedTexts) {
    const std::string full = fullElement().dump();
    ASSERT_EQ(checkQueued(full), 1'700'000'000'123);
    // Texts the parser reads in ways a member check could miss.
    const std::string cases[] = {
        full,
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":false},\"status\":{\"agent_version\":\"v\"}}",
        // Duplicate names: the last one counts, for better and for worse.
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":\"x\",\"timestamp\":6,\"associated\":false},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":6,\"timestamp\":null,\"associated\":false},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":7,\"sample\":{\"schema\":\"s\",\"timestamp\":7,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":8,\"associated\":true},\"sample\":{\"schema\":\"s\",\"timestamp\":9,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        // Numbers at the edges of the whole numbers, and whole numbers where reals belong.
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":9223372036854775807,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":9223372036854775808,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":-9223372036854775808,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5.0,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true,\"dns_lookup_ms\":18446744073709551615},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true,\"dns_lookup_ms\":1e999},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true,\"http_loads\":[null]},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true,\"http_loads\":{}},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true,\"gateway\":[]},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true},\"status\":{\"agent_version\":\"v\"}} x",
        "{\"sample\":{\"schema\":\"s\\u00e9\\ud800\",\"timestamp\":5,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\xff\",\"timestamp\":5,\"associated\":true},\"status\":{\"agent_version\":\"v\"}}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true},\"status\":{\"agent_version\":\"v\"},}",
        "{\"sample\":{\"schema\":\"s\",\"timestamp\":5,\"associated\":true},\"status\":{\"agent_version\":\"v\"} /* */}",
        "null",
        "[]",
        "",
        // A NUL ends the parser's reading of its input; nothing after one may count.
        full + std::string(16, '\0'),
        full + std::string("\0{\"x\":1}", 8),
    };
    // Forms at the edge of the plain one the agent writes, which a reader of its own could take
    // differently from the parser.
    const std::string sample = "{\"sample\":{\"schema\":\"s\",\"timestamp\":";
    const std::string rest = ",\"associated\":true},\"status\":{\"agent_version\":\"v\"}}";
    const std::string values[] = {"5",   "-0",  "01",  "-",   "1.",  ".5",   "1e2", "1E+2",
                                  "-5",  "5.25", "999999999999999999", "9999999999999999999",
                                  "\"5\"", "tru", "true ", "[5]", "5,",  "0.000000000000000000000000001"};
    std::vector<std::string> edges;
    for (const auto& v : values) edges.push_back(sample + v + rest);
    for (const char* member : {"\"sch\\u0065ma\":\"s\",", "\"x\":\"a\\u00e9b\",", "\"x\":\"tab\there\",",
                               "\"x\":\"del\x7f\",", "\"x\":\"\\/\\\"\\b\\f\\n\\r\\t\",", "\"x\":\"\\q\",",
                               "\"x\":\"caf\xc3\xa9\",", "\"x\":\"bad\xc3\",", "\"x\" :\t[ ] ,", "\"x\":[,],",
                               "\"x\":\"ends\\\\\",", "\"x\":\"\\\\\\\"\",", "\"x\":\"open\\\",\"y\":1,"})
        edges.push_back("{\"sample\":{" + std::string(member) + "\"schema\":\"s\",\"timestamp\":5,\"associated\":true}," +
                        "\"status\":{\"agent_version\":\"v\"}}");
    edges.push_back("\xef\xbb\xbf" + sample + "5" + rest);
    edges.push_back(" \r\n" + sample + "5" + rest + "\n\t");
    for (const auto& text : edges) {
        SCOPED_TRACE(text);
        EXPECT_EQ(checkQueued(text), decoderSays(text));
    }
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(checkQueued(text), decoderSays(text));
    }
    // Nesting right at the bound and one past it, inside a member nobody reads.
    for (std::size_t levels : {kMaxJsonDepth - 1, kMaxJsonDepth}) {
        SCOPED_TRACE(levels);
        const std::string text = "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "," + full.substr(1);
        EXPECT_EQ(checkQueued(text), decoderSays(text));
    }
}

TEST(QueuedSampleCheck, AgreesWithTheDecoderOnMutatedElements) {
    const Json full = fullElement();
    std::vector<Json::json_pointer> places;
    placesOf(full, Json::json_pointer(), places);
    const Json replacements[] = {nullptr, "x", true, 0, -1, 1.5, Json::array(), Json::object(),
                                 Json::array({Json::object()}), 18446744073709551615ull};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Json j = full;
        const int changes = std::uniform_int_distribution<int>(1, 2)(random);
        for (int c = 0; c < changes; ++c) {
            const auto& at = places[std::uniform_int_distribution<std::size_t>(1, places.size() - 1)(random)];
            if (!j.contains(at)) continue;
            if (random() % 3 == 0) {
                j[at.parent_pointer()].is_object() ? (void)j[at.parent_pointer()].erase(at.back())
                                                   : (void)j[at.parent_pointer()].erase(std::stoul(at.back()));
            } else {
                j[at] = replacements[random() % std::size(replacements)];
            }
        }
        std::string text = j.dump();
        if (random() % 10 == 0) text.resize(random() % text.size());  // a torn write
        SCOPED_TRACE(text);
        const auto said = decoderSays(text);
        ASSERT_EQ(checkQueued(text), said);
        accepted += said.has_value();
    }
    // Both sides of the line were walked.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 3000);
}

TEST(QueuedSampleCheck, StringsEndAtTheFirstQuoteNotEscaped) {
    // Runs of backslashes before a quote: an even run leaves the quote free to end the string.
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(splitJsonArray(R"(["a\\",1])"), (Parts{R"("a\\")", "1"}));
    EXPECT_EQ(splitJsonArray(R"(["a\\\",1"])"), (Parts{R"("a\\\",1")"}));
    EXPECT_EQ(splitJsonArray(R"(["\\\\"])"), (Parts{R"("\\\\")"}));
    EXPECT_FALSE(splitJsonArray(R"(["a\"])"));
}
