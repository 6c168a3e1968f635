// The queue's rules: accepted service origins, admission of a new sample, and the upload loop
// with its rolling window and stop table.
#include <gtest/gtest.h>

#include <deque>

#include "agent/UploadQueue.h"

using namespace ferrowave::agent;

namespace {

// Both are epoch milliseconds: kNow is a fixed clock for every case, and kWeek is seven days (7 ×
// 24 × 3,600,000 = 604,800,000), the age limit the queue prunes by.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kWeek = 604'800'000;

// Builds a queued entry that differs from the others only by its timestamp, which is what
// insertUnique dedupes and sorts by in the tests below.
Pending at(std::int64_t t) {
    Pending p;
    p.sample.timestamp = t;
    p.status.agent_version = "old";
    return p;
}

// Reduces a queue to its timestamps, so the order of a whole queue can be checked in one
// comparison.
std::vector<std::int64_t> times(const std::vector<Pending>& q) {
    std::vector<std::int64_t> out;
    for (const auto& p : q) out.push_back(p.sample.timestamp);
    return out;
}

// Answers each upload from a script: a status, or nothing for "no answer".
class ScriptedUploads final : public SampleUploading {
public:
    // Answers are taken front first. Once the script runs out, every further upload gets 201, so
    // cases with an empty script such as "old times pruned" succeed on each attempt.
    explicit ScriptedUploads(std::deque<std::optional<int>> answers) : answers_(std::move(answers)) {}
    std::optional<int> upload(const std::string&, const std::string& token, const Sample& sample,
                              const SensorStatus&) override {
        // Each call is recorded before it is answered, so sent.size() counts every attempt,
        // including refused and unanswered ones.
        sent.push_back(sample.timestamp);
        tokens.push_back(token);
        if (answers_.empty()) return 201;
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    std::vector<std::int64_t> sent;
    std::vector<std::string> tokens;

private:
    std::deque<std::optional<int>> answers_;
};

}  // namespace

// An accepted base must come back exactly as given: trailing slash, upper-case scheme, port and
// bracketed IPv6 are kept. Plain http, any path, a doubled slash, userinfo, query, fragment (even
// an empty "?") or an empty host are refused.
TEST(UploadQueue, ServiceOrigins) {
    struct Case {
        const char* text;
        bool base;
    } cases[] = {
        {"https://api.example.com", true},       {"https://api.example.com/", true},
        {"HTTPS://api.example.com", true},       {"https://api.example.com:8443", true},
        {"https://[::1]:8443", true},            {"http://api.example.com", false},
        {"https://api.example.com/v1", false},   {"https://api.example.com//", false},
        {"https://user@api.example.com", false}, {"https://u:p@api.example.com", false},
        {"https://api.example.com?x=1", false},  {"https://api.example.com#f", false},
        {"https://api.example.com?", false},     {"https://", false},
        {"api.example.com", false},              {"", false},
        {"ftp://api.example.com", false},
    };
    for (const auto& c : cases) {
        auto got = validBase(c.text);
        EXPECT_EQ(got.has_value(), c.base) << c.text;
        if (got) {
            EXPECT_EQ(*got, c.text);
        }
    }

    // Only https with the path exactly /monitor/ingest is accepted, with case mattering, no
    // trailing slash, query, fragment or userinfo. The result is the scheme, host and port with
    // the path removed.
    struct Ingest {
        const char* text;
        std::optional<std::string> origin;
    } ingests[] = {
        {"https://ingest.example.com:8443/monitor/ingest", "https://ingest.example.com:8443"},
        {"https://ingest.example.com/monitor/ingest", "https://ingest.example.com"},
        {"https://ingest.example.com/monitor/ingest/", std::nullopt},
        {"https://ingest.example.com/Monitor/ingest", std::nullopt},
        {"https://ingest.example.com/monitor/ingest?x=1", std::nullopt},
        {"https://ingest.example.com/monitor/ingest#x", std::nullopt},
        {"http://ingest.example.com/monitor/ingest", std::nullopt},
        {"https://user@ingest.example.com/monitor/ingest", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : ingests) EXPECT_EQ(originOfIngest(c.text), c.origin) << c.text;
}

TEST(UploadQueue, InsertPrunesDeduplicatesAndSorts) {
    // Loaded out of order, with one sample older than a week and one too far ahead.
    std::vector<Pending> q{at(kNow - 10), at(kNow - kWeek - 1), at(kNow - 30), at(kNow + 120'001), at(kNow - kWeek)};
    // Inserting also prunes and sorts. kNow - kWeek - 1 goes while kNow - kWeek stays, so the
    // lower bound is inclusive; kNow + 120,001 goes, because no more than 120,000 ms ahead is
    // admitted.
    insertUnique(at(kNow - 20), q, kNow);
    EXPECT_EQ(times(q), (std::vector<std::int64_t>{kNow - kWeek, kNow - 30, kNow - 20, kNow - 10}));

    // A timestamp already queued, or outside the window, is not added; the queue stays sorted.
    auto before = q;
    insertUnique(at(kNow - 30), q, kNow);
    insertUnique(at(kNow + 121'000), q, kNow);
    EXPECT_EQ(q, before);
    // kNow + 120,000 is the upper edge itself and is admitted; as the newest entry it lands last.
    insertUnique(at(kNow + 120'000), q, kNow);
    EXPECT_EQ(q.back().sample.timestamp, kNow + 120'000);
}

TEST(UploadQueue, DrainFollowsTheStopTable) {
    // Reading "201 400 429": the 201 removes and counts the head, the 400 drops the second for
    // good without counting it, and the 429 stops with the third kept, so one is left and one is
    // accepted.
    struct Case {
        const char* name;
        std::vector<std::optional<int>> answers;
        std::size_t queued;
        std::vector<std::int64_t> recent;
        std::optional<std::string> stop;
        std::size_t attempts;
        std::size_t left;
        int accepted;
    } cases[] = {
        {"empty queue", {}, 0, {kNow - 60'000, kNow - 1, kNow + 1}, std::nullopt, 0, 0, 0},
        {"all accepted", {201, 200, 201}, 3, {}, std::nullopt, 3, 0, 3},
        {"201 400 429", {201, 400, 429}, 3, {}, kStopRateLimited, 3, 1, 1},
        {"401 keeps all", {401}, 3, {}, kStopTokenRejected, 1, 3, 0},
        {"403 keeps all", {403}, 2, {}, kStopForbidden, 1, 2, 0},
        {"no answer", {std::nullopt}, 2, {}, kStopOffline, 1, 2, 0},
        {"202 is not success", {202}, 1, {}, kStopOffline, 1, 1, 0},
        {"500", {500}, 1, {}, kStopOffline, 1, 1, 0},
        {"302", {302}, 1, {}, kStopOffline, 1, 1, 0},
        {"window full", {}, 3, std::vector<std::int64_t>(9, kNow - 1), std::nullopt, 0, 3, 0},
        {"one attempt left", {201, 201, 201}, 3, std::vector<std::int64_t>(8, kNow - 59'999), std::nullopt, 1, 2, 1},
        {"old times pruned", {}, 2, std::vector<std::int64_t>(9, kNow - 60'000), std::nullopt, 2, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pending> q;
        // Timestamps ascend from kNow - 1000, so the head is the oldest and every entry lies
        // inside the admission window.
        for (std::size_t i = 0; i < c.queued; ++i) q.push_back(at(kNow - 1000 + static_cast<std::int64_t>(i)));
        std::vector<std::int64_t> recent = c.recent;
        ScriptedUploads api({c.answers.begin(), c.answers.end()});
        int accepted = 0;
        // The callback runs once per accepted upload. A nullopt stop means the queue emptied or
        // the window allowed no further attempt.
        auto stop = drain(q, recent, api, "https://api.example.com", "tok", kNow, [&] { ++accepted; });
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(api.sent.size(), c.attempts);
        EXPECT_EQ(q.size(), c.left);
        EXPECT_EQ(accepted, c.accepted);
        // Every attempt counts, answered or not, all at now; only times inside the window stay.
        const auto kept = std::count_if(c.recent.begin(), c.recent.end(),
                                        [](std::int64_t t) { return kNow - 60'000 < t && t <= kNow; });
        // Example "empty queue": kNow - 60,000 falls out because the lower bound is exclusive,
        // kNow - 1 stays and kNow + 1 is dropped as future. That leaves 1 with no attempts. "one
        // attempt left": eight times at kNow - 59,999 stay, leaving room for one attempt under the
        // cap of nine.
        EXPECT_EQ(recent.size(), static_cast<std::size_t>(kept) + c.attempts);
        EXPECT_LE(recent.size(), 9u);
        // What stays is the tail of the queue, head first.
        if (!q.empty()) {
            // Removal is only ever from the head, so the last survivor is still the newest, kNow -
            // 1000 + queued - 1.
            EXPECT_EQ(q.back().sample.timestamp, kNow - 1000 + static_cast<std::int64_t>(c.queued) - 1);
        }
    }
}
