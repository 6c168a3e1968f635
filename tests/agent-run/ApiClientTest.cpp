// The monitoring client over real HTTPS against the fake service on 127.0.0.1, its certificate
// made at test time and trusted only through the client's CA-file setting.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/ApiClient.h"
#include "shared/sensor-support/AgentVersion.h"
#include "tests/agent-run/FakeService.h"

using namespace ferrowave;
using namespace ferrowave::agent;
using namespace std::chrono;

namespace {

PairDevice device() { return PairDevice{"mac-0.5.0", "wlan0", "192.0.2.1", "Lab"}; }

Sample sampleAt(std::int64_t t) {
    Sample s;
    s.timestamp = t;
    s.associated = true;
    return s;
}

}  // namespace

TEST(MonitoringClient, RequestsAreBuiltOneWay) {
    APIClient api(nullptr);
    for (const std::string base : {"https://svc.example:8443", "https://svc.example:8443/"}) {
        auto r = api.request(base, "monitor/ingest", std::string("tok"), "POST", std::string("{}"));
        EXPECT_EQ(r.url, "https://svc.example:8443/monitor/ingest");
        EXPECT_EQ(r.timeout, seconds(20));
        EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Accept", "application/json"},
                                 {"Content-Type", "application/json"},
                                 {"User-Agent", std::string(sensor::AgentVersion::userAgent)},
                                 {"Authorization", "Bearer tok"}}));
    }
    EXPECT_EQ(api.request("https://s.example", "monitor/logs/abc", std::nullopt, "GET", std::nullopt).url,
              "https://s.example/monitor/logs/abc");
    EXPECT_FALSE(api.request("https://s.example", "monitor/pair", std::nullopt, "POST", std::nullopt).header("Authorization"));
    // Without a transport nothing is answered and nothing throws.
    EXPECT_FALSE(api.upload("https://s.example", "tok", sampleAt(1), SensorStatus{}));
}

TEST(MonitoringClient, CallsAgainstTheFakeService) {
    test::FakeService service;
    APIClient api(curlTransport(service.caFile().string()));
    test::TempDir logs;

    // Pairing: 201 with a body is the answer; the code goes exactly as typed, without a token.
    auto paired = api.pair(service.base(), " ab c1 ", device());
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->token, service.token());
    auto pairs = service.requests("pair");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_FALSE(pairs[0]["headers"].contains("authorization"));
    EXPECT_EQ(parseJson(pairs[0]["body"].get<std::string>()).value()["code"], " ab c1 ");

    struct PairCase {
        const char* name;
        Json script;
    } pairCases[] = {
        {"200 is not 201", {{"status", 200}, {"json", {{"ok", true}}}}},
        {"201 lacking the token", {{"status", 201}, {"json", {{"ok", true}, {"sensor_id", "s"}, {"name", "n"}, {"ingest_url", "x"}}}}},
        {"201 not JSON", {{"status", 201}, {"notJson", true}}},
        {"answer lost", {{"closeWithoutAnswer", true}}},
    };
    for (const auto& c : pairCases) {
        SCOPED_TRACE(c.name);
        service.behave({{"pair", c.script}});
        EXPECT_FALSE(api.pair(service.base(), "X", device()));
    }

    // Targets: the log-bundle poll always comes first, also when the targets then fail.
    const Json targets = Json::array({{{"id", "t1"}, {"url", "https://a.example/x"}}, {{"id", "t2"}, {"url", "ftp://b/"}}});
    struct TargetCase {
        const char* name;
        Json behaviour;
        std::optional<std::size_t> count;
    } targetCases[] = {
        {"listed", {{"targetList", targets}}, 2},
        {"empty list", {{"targetList", Json::array()}}, 0},
        {"204", {{"targets", {{"status", 204}}}}, std::nullopt},
        {"not JSON", {{"targetList", targets}, {"targets", {{"notJson", true}}}}, std::nullopt},
        {"log request pending", {{"targetList", targets}, {"logRequest", {{"id", "2b7c0e2a-1111-4222-8333-444455556666"}}}}, 2},
        {"500", {{"targets", {{"status", 500}}}}, std::nullopt},
        {"body of another shape", {{"targets", {{"status", 200}, {"json", {{"targets", "none"}}}}}}, std::nullopt},
    };
    // Every answer here leaves the connection as a real service's does, fit for the next request:
    // the client's GETs all go over the one it opened first.
    std::optional<Json> connection;
    for (const auto& c : targetCases) {
        SCOPED_TRACE(c.name);
        service.behave(c.behaviour);
        const auto before = service.requests().size();
        const auto got = api.targets(service.base(), service.token(), logs.path(), logs.path() / "status.json");
        EXPECT_EQ(got.has_value(), c.count.has_value());
        if (got && c.count) {
            EXPECT_EQ(got->size(), *c.count);
        }
        const auto all = service.requests();
        const bool bundle = c.behaviour.contains("logRequest");
        ASSERT_EQ(all.size(), before + (bundle ? 3 : 2));
        EXPECT_EQ(all[before]["route"], "logs-pending");
        if (bundle) {
            EXPECT_EQ(all[before + 1]["route"], "logs-upload");
            EXPECT_EQ(all[before + 1]["headers"]["content-type"], "application/zip");
        }
        EXPECT_EQ(all.back()["route"], "targets");
        for (std::size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i]["headers"]["authorization"], "Bearer " + service.token());
            if (all[i]["method"] != "GET") continue;
            if (!connection) connection = all[i]["connection"];
            EXPECT_EQ(all[i]["connection"], *connection) << all[i]["route"];
        }
    }

    // Upload: every answered status comes back; a lost answer is nothing.
    struct UploadCase {
        Json script;
        std::optional<int> status;
    } uploads[] = {{Json::object(), 201}, {{{"status", 500}}, 500}, {{{"status", 429}}, 429},
                   {{{"status", 401}}, 401},  {{{"closeWithoutAnswer", true}}, std::nullopt}};
    std::int64_t t = 1000;
    for (const auto& c : uploads) {
        SCOPED_TRACE(c.script.dump());
        service.behave({{"ingest", c.script}});
        SensorStatus queued;
        queued.agent_version = "mac-0.1.0";
        EXPECT_EQ(api.upload(service.base(), service.token(), sampleAt(++t), queued), c.status);
    }
    const auto ingests = service.requests("ingest");
    ASSERT_EQ(ingests.size(), 5u);
    // The status always carries the running agent's version, also for an older agent's sample.
    EXPECT_EQ(parseJson(ingests[0]["body"].get<std::string>()).value()["status"]["agent_version"],
              std::string(sensor::AgentVersion::agentVersion));
}

TEST(MonitoringClient, IngestBodyLimitIsOnTheEscapedBytes) {
    test::FakeService service;
    APIClient api(curlTransport(service.caFile().string()));
    // Grow the BSSID-free sample through its status's error text, made of "/" so that every
    // character costs two bytes on the wire.
    auto bodyOf = [](std::size_t slashes) {
        SensorStatus s;
        s.last_error = std::string(slashes, '/');
        return std::make_pair(sampleAt(1), s);
    };
    const std::size_t base = APIClient::ingestBody(bodyOf(0).first, bodyOf(0).second)->size();
    const std::size_t slashesForLimit = (kMaxIngestBodyBytes - base) / 2;
    auto exact = bodyOf(slashesForLimit);
    std::size_t size = APIClient::ingestBody(exact.first, exact.second)->size();
    // Pad to exactly the limit with one plain character when the halves do not meet.
    if (size < kMaxIngestBodyBytes) exact.second.last_error->push_back('a');
    ASSERT_EQ(APIClient::ingestBody(exact.first, exact.second)->size(), kMaxIngestBodyBytes);
    EXPECT_EQ(api.upload(service.base(), service.token(), exact.first, exact.second), 201);

    auto over = exact;
    over.second.last_error->push_back('b');
    EXPECT_EQ(api.upload(service.base(), service.token(), over.first, over.second), 400);
    const auto ingests = service.requests("ingest");
    ASSERT_EQ(ingests.size(), 1u);  // the oversized one never left the machine
    EXPECT_EQ(ingests[0]["bodyBytes"], kMaxIngestBodyBytes);
}

TEST(MonitoringClient, HostilePeers) {
    test::FakeService service;
    // Trust is only what the CA file says: the system's authorities do not know the test one,
    // and another authority does not vouch for it either.
    APIClient untrusting(curlTransport(std::nullopt));
    EXPECT_FALSE(untrusting.upload(service.base(), service.token(), sampleAt(1), SensorStatus{}));
    test::FakeService other;
    APIClient wrongAuthority(curlTransport(other.caFile().string()));
    EXPECT_FALSE(wrongAuthority.upload(service.base(), service.token(), sampleAt(1), SensorStatus{}));
    EXPECT_TRUE(service.requests().empty());

    // A service that accepts and never answers: the exchange is abandoned at its time-out plus
    // the two-second margin (shortened here from the client's 20 seconds).
    service.behave({{"ingest", {{"hang", true}}}});
    auto transport = curlTransport(service.caFile().string());
    APIClient api(transport);
    auto request = api.request(service.base(), "monitor/ingest", service.token(), "POST", std::string("{}"));
    request.timeout = seconds(1);
    const auto start = steady_clock::now();
    EXPECT_FALSE(transport(request));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, seconds(6));

    // Nobody listening at all.
    const auto closedPort = test::freeLoopbackPort();
    EXPECT_FALSE(api.upload("https://127.0.0.1:" + std::to_string(closedPort), "tok", sampleAt(1), SensorStatus{}));
}
