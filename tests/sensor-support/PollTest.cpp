#include <gtest/gtest.h>

#include "common/ByteReader.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogBundler.h"
#include "shared/sensor-support/SensorLogPoll.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::sensor {
namespace {
namespace fs = std::filesystem;

// Builds requests as the programs' clients do and answers from a script.
class FakeMonitoringApi : public MonitoringApi {
public:
    std::optional<MonitoringAnswer> pendingAnswer;
    std::optional<MonitoringAnswer> postAnswer = MonitoringAnswer{200, "{}"};
    std::vector<MonitoringRequest> sent;

    MonitoringRequest request(const std::string& base, const std::string& path, const std::optional<std::string>& token,
                              const std::string& method, const std::optional<std::string>& body) const override {
        MonitoringRequest r;
        r.url = base + (base.ends_with('/') ? "" : "/") + path;
        r.method = method;
        r.body = body;
        r.setHeader("Accept", "application/json");
        r.setHeader("Content-Type", "application/json");
        r.setHeader("User-Agent", std::string(AgentVersion::userAgent));
        if (token) r.setHeader("Authorization", "Bearer " + *token);
        return r;
    }
    std::optional<MonitoringAnswer> send(const MonitoringRequest& r) override {
        sent.push_back(r);
        return r.method == "GET" ? pendingAnswer : postAnswer;
    }
};

const std::string kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class SensorLogPoll : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path logs = tmp.path() / "Logs";
    fs::path status = tmp.path() / "status.json";
    FakeMonitoringApi api;
    void SetUp() override {
        fs::create_directories(logs);
        test::writeFile(logs / "tessaly-sensor.log", "1710000000000 run uploaded\n");
    }
    void poll() { pollSensorLogs(api, "https://monitor.invalid/api", "tok-1", logs, status); }
};

TEST_F(SensorLogPoll, NoLogFolderSendsNothingAndCreatesNoLock) {
    fs::remove_all(logs);
    api.pendingAnswer = MonitoringAnswer{200, R"({"request":{"id":")" + kId + R"("}})"};
    poll();
    EXPECT_TRUE(api.sent.empty());
    EXPECT_FALSE(fs::exists(logs));
}

TEST_F(SensorLogPoll, ClaimHeldElsewhereSendsNothing) {
    auto other = SensorLogPollLock::claim(logs);
    ASSERT_TRUE(other);
    api.pendingAnswer = MonitoringAnswer{200, R"({"request":{"id":")" + kId + R"("}})"};
    poll();
    EXPECT_TRUE(api.sent.empty());
}

TEST_F(SensorLogPoll, AnswersWithoutAUsableRequestPostNothingAndReleaseTheClaim) {
    const std::vector<std::optional<MonitoringAnswer>> answers{
        std::nullopt,
        MonitoringAnswer{204, ""},
        MonitoringAnswer{500, R"({"request":{"id":")" + kId + R"("}})"},
        MonitoringAnswer{200, R"({"request":null})"},
        MonitoringAnswer{200, R"({})"},
        MonitoringAnswer{200, R"({"request":{"id":"abc"}})"},
        MonitoringAnswer{200, R"({"request":{"id":42}})"},
        MonitoringAnswer{200, "not json"},
    };
    for (const auto& answer : answers) {
        api.sent.clear();
        api.pendingAnswer = answer;
        poll();
        ASSERT_EQ(api.sent.size(), 1u);
        EXPECT_EQ(api.sent[0].method, "GET");
        EXPECT_EQ(api.sent[0].url, "https://monitor.invalid/api/monitor/logs/pending");
        EXPECT_TRUE(SensorLogPollLock::claim(logs)) << "claim still held";
    }
}

TEST_F(SensorLogPoll, PostsTheBundleToTheRequestIdAsWritten) {
    const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    api.pendingAnswer = MonitoringAnswer{200, R"({"request":{"id":")" + lower + R"(","days":2,"max_bytes":70000}})"};
    poll();
    ASSERT_EQ(api.sent.size(), 2u);
    const auto& get = api.sent[0];
    EXPECT_EQ(get.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(get.header("User-Agent"), "VRN-Tessaly-Mac/0.5.0");
    const auto& post = api.sent[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url, "https://monitor.invalid/api/monitor/logs/" + lower);
    EXPECT_EQ(post.header("Content-Type"), "application/zip");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), "VRN-Tessaly-Mac/0.5.0");
    EXPECT_EQ(post.header("Authorization"), "Bearer tok-1");
    int contentTypes = 0;
    for (const auto& [k, v] : post.headers) contentTypes += (k == "Content-Type");
    EXPECT_EQ(contentTypes, 1);
    ASSERT_TRUE(post.body);
    EXPECT_LE(post.body->size(), 70000u);
    ByteReader r(asBytes(*post.body));
    EXPECT_EQ(r.u32le(), 0x04034B50u);
    EXPECT_NE(post.body->find("1710000000000 run uploaded"), std::string::npos);
}

TEST_F(SensorLogPoll, PostFailuresChangeNothingAndPollsFollowEachOther) {
    api.pendingAnswer = MonitoringAnswer{200, R"({"request":{"id":")" + kId + R"("}})"};
    api.postAnswer = MonitoringAnswer{500, ""};
    poll();
    api.postAnswer = std::nullopt;
    poll();
    ASSERT_EQ(api.sent.size(), 4u);
    EXPECT_EQ(api.sent[1].method, "POST");
    EXPECT_EQ(api.sent[3].method, "POST");
    EXPECT_TRUE(SensorLogPollLock::claim(logs));
}

TEST_F(SensorLogPoll, BundleThatCannotFitIsNotSent) {
    std::string huge;
    for (int i = 0; i < 16384; ++i) huge += "e\xCC\x81\xCC\x81";  // one character of five bytes
    test::writeFile(status, huge);
    api.pendingAnswer = MonitoringAnswer{200, R"({"request":{"id":")" + kId + R"(","max_bytes":65536}})"};
    poll();
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].method, "GET");
    EXPECT_TRUE(SensorLogPollLock::claim(logs));
}

TEST(SensorLogParsePending, RequestFieldsAndTheirBounds) {
    struct Case {
        std::string extra;  // members after "id"
        int days, maxBytes;
    };
    const Case cases[] = {
        {"", 3, 5242880},
        {R"(,"days":0,"max_bytes":1000)", 1, 65536},
        {R"(,"days":30,"max_bytes":100000000)", 7, 5242880},
        {R"(,"days":-4,"max_bytes":-1)", 1, 65536},
        {R"(,"days":"5","max_bytes":"70000")", 3, 5242880},
        {R"(,"days":2.5,"max_bytes":null)", 3, 5242880},
        {R"(,"days":5,"max_bytes":70000)", 5, 70000},
        {R"(,"days":18446744073709551615,"max_bytes":18446744073709551615)", 7, 5242880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        auto r = SensorLogBundler::parsePending(R"({"other":1,"request":{"id":")" + kId + "\"" + c.extra + "}}");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (SensorLogsRequest{kId, c.days, c.maxBytes}));
    }
    const std::string unusable[] = {
        "",
        "[]",
        R"({"request":[]})",
        R"({"request":{}})",
        R"({"request":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964F"}})",
        R"({"request":{"id":"6F9619FF8B86-D011-B42D-00C04FC964FFF"}})",
        R"({"request":{"id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"}})",
        R"({"request":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FG"}})",
        R"({"request":{"id":"../../../../etc/passwd/aaaaaaaaaaaaaa"}})",
    };
    for (const auto& body : unusable) EXPECT_FALSE(SensorLogBundler::parsePending(body)) << body;
}

}  // namespace
}  // namespace ferrowave::sensor
