// The bridge's state, probe, pairing and forwarding against the fake WLAN Pi over real loopback
// sockets, with the live libcurl transport, an injected clock and doubles for the token store,
// the SSH reader and the link test.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/pi/PiBridge.h"
#include "tests/peers/FakeWlanPi.h"
#include "tests/pi/PiFakes.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using test::FakeWlanPi;

// The token the fake Pi accepts or offers in pairing and the tests store up front.
const std::string kToken = "tok_ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// The token the scripted SSH reader hands out, so a test can tell an auto-paired token from a
// stored one.
const std::string kSshToken = "ssh_abcdefghijklmnopqrstuvwxyz0123456789";

// A loopback base on the port freeLoopbackPort gives, which the tests use as a base whose
// connection is refused.
std::string refusedBase() { return "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()); }

// The manual clock lets back-off delays pass without waiting, and the link starts down, so a
// time-out reads as not plugged in unless a test raises it.
struct Rig {
    std::shared_ptr<test::MemoryTokenStore> tokens = std::make_shared<test::MemoryTokenStore>();
    std::shared_ptr<test::ScriptedCredentials> credentials = std::make_shared<test::ScriptedCredentials>();
    test::ManualClock clock;
    test::LogLines log;
    std::atomic<bool> linkUp{false};
    std::unique_ptr<PiBridge> bridge;

    // timeout is the transport's per-call limit in seconds; tests with a deliberately slow Pi
    // raise it so their calls do not time out first.
    explicit Rig(std::vector<std::string> bases, double timeout = 1.0) {
        PiBridge::Parts parts;
        parts.transport = test::loopbackTransport(timeout);
        parts.tokens = tokens;
        parts.bases = std::move(bases);
        parts.credentials = credentials;
        parts.now = [this] { return clock.now(); };
        parts.log = [this](const std::string& line) { log.write(line); };
        parts.localLinkPresent = [this] { return linkUp.load(); };
        bridge = std::make_unique<PiBridge>(std::move(parts));
    }
};

TEST(PiBridgeState, NamesAndReadings) {
    // Raw names round-trip only in their exact spelling; a capitalised or underscored form gives
    // nullopt.
    for (auto s : {PiAppState::connected, PiAppState::notPluggedIn, PiAppState::needsPairing, PiAppState::notResponding})
        EXPECT_EQ(piAppStateFromRaw(rawValue(s)), s);
    EXPECT_EQ(piAppStateFromRaw("Connected"), std::nullopt);
    EXPECT_EQ(piAppStateFromRaw("not_plugged_in"), std::nullopt);
    EXPECT_STREQ(title(PiMenuState::enterCode), "WLAN Pi: plugged in, pairing\u2026");
    EXPECT_STREQ(title(PiMenuState::connected), "WLAN Pi: connected");
    EXPECT_STREQ(title(PiMenuState::notPluggedIn), "WLAN Pi: not plugged in");

    // With no bases the bridge starts not plugged in.
    Rig rig({});
    EXPECT_EQ(rig.bridge->state(), PiAppState::notPluggedIn);
    EXPECT_EQ(rig.bridge->appStatus(), (Json{{"app", "ok"}, {"pi", "not-plugged-in"}}));
    // The menu shows the pairing entry both when not responding and after setConnection(true,
    // false); only setConnection(true, true) gives the connected menu.
    rig.bridge->setNotResponding();
    EXPECT_EQ(rig.bridge->menuState(), PiMenuState::enterCode);
    rig.bridge->setConnection(true, false);
    EXPECT_EQ(rig.bridge->menuState(), PiMenuState::enterCode);
    rig.bridge->setConnection(true, true);
    EXPECT_EQ(rig.bridge->menuState(), PiMenuState::connected);
}

// No localLinkPresent callback is given here, and the bridge still reports the link as present.
TEST(PiBridgeState, BridgeWithInjectedTransportTreatsTheLinkAsPresent) {
    PiBridge::Parts parts;
    parts.transport = test::loopbackTransport();
    parts.tokens = std::make_shared<test::MemoryTokenStore>();
    parts.credentials = std::make_shared<test::ScriptedCredentials>();
    PiBridge bridge(std::move(parts));
    EXPECT_TRUE(bridge.localLinkPresent());
}

// Every row of the probe's table, each against a fresh Pi.
TEST(PiBridgeProbe, Table) {
    // How the fake Pi's end behaves for a row: answers with its behaviour, never answers, or is
    // replaced by a refused base.
    enum class Pi { answers, hangs, refuses };
    const struct {
        const char* name;
        bool stored;
        Pi pi;
        // Null keeps the fake's default, which answers 200 to an accepted bearer and 401
        // otherwise, as the first and fourth rows show.
        Json behaviour;  // of GET /status
        bool linkUp;
        PiAppState state;
        bool tokenKept;
        bool pairingTried;
    } rows[] = {
        {"200 with a token", true, Pi::answers, nullptr, false, PiAppState::connected, true, false},
        {"401 with a token", true, Pi::answers, {{"status", 401}}, false, PiAppState::needsPairing, false, true},
        {"403 with a token", true, Pi::answers, {{"status", 403}}, false, PiAppState::needsPairing, false, true},
        {"401 without a token", false, Pi::answers, nullptr, false, PiAppState::needsPairing, false, true},
        {"200 without a token", false, Pi::answers, {{"status", 200}}, false, PiAppState::needsPairing, false, true},
        {"500 with a token", true, Pi::answers, {{"status", 500}}, false, PiAppState::notResponding, true, false},
        {"500 without a token", false, Pi::answers, {{"status", 500}}, false, PiAppState::notResponding, false, false},
        {"302 is an answer", true, Pi::answers, {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
         false, PiAppState::notResponding, true, false},
        {"time-out with the link up", true, Pi::hangs, nullptr, true, PiAppState::notResponding, true, false},
        {"time-out without the link", true, Pi::hangs, nullptr, false, PiAppState::notPluggedIn, true, false},
        {"refused with the link up", true, Pi::refuses, nullptr, true, PiAppState::notPluggedIn, true, false},
    };
    // Reading the table: 401 or 403 drops a stored token and tries auto-pairing; 200 without a
    // token still needs pairing; 500 or a 302, which is not followed, keeps the token and reads as
    // not responding; a time-out is not responding only while the link is up; a refused connection
    // is not plugged in even with the link up.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWlanPi pi;
        pi.acceptToken(kToken);
        if (!row.behaviour.is_null()) pi.behave("GET /status", row.behaviour);
        if (row.pi == Pi::hangs) pi.behave("GET /status", {{"hang", true}});
        const std::string base = row.pi == Pi::refuses ? refusedBase() : pi.base();
        // The base is listed twice so that falling through to a second base is exercised against
        // the same Pi.
        Rig rig({base, base});
        rig.linkUp = row.linkUp;
        if (row.stored) rig.tokens->save(kToken);
        rig.bridge->probe();
        EXPECT_EQ(rig.bridge->state(), row.state);
        // The token survives only when one was stored and the row keeps it.
        EXPECT_EQ(rig.tokens->token().has_value(), row.stored && row.tokenKept);
        EXPECT_EQ(!rig.credentials->asked().empty(), row.pairingTried);
        // A pairing attempt writes exactly one log line, its outcome; probes that do not pair log
        // nothing.
        EXPECT_EQ(rig.log.lines().size(), row.pairingTried ? 1u : 0u);
        // A refused base has no fake behind it whose requests could be read.
        if (row.pi != Pi::refuses) {
            // The bearer goes along exactly when a token was stored.
            const auto seen = pi.requests();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/status");
            // The fake records header names in lower case.
            EXPECT_EQ(seen[0]["headers"].contains("authorization"), row.stored);
        }
    }
}

// A connected answer from the first base stops the probe, so the second fake sees nothing; in the
// fallback the refused first base hands the probe to the second, which then sees exactly one
// request.
TEST(PiBridgeProbe, FirstAnsweringBaseEndsTheProbe) {
    FakeWlanPi first, second;
    first.acceptToken(kToken);
    Rig rig({first.base(), second.base()});
    rig.tokens->save(kToken);
    rig.bridge->probe();
    EXPECT_EQ(rig.bridge->state(), PiAppState::connected);
    EXPECT_EQ(second.requestCount(), 0u);

    // A first base that cannot be reached passes the probe on to the second.
    Rig fallback({refusedBase(), second.base()});
    second.acceptToken(kToken);
    fallback.tokens->save(kToken);
    fallback.bridge->probe();
    EXPECT_EQ(fallback.bridge->state(), PiAppState::connected);
    EXPECT_EQ(second.requestCount(), 1u);
}

// Even with the link up and the state forced to connected, a probe with no bases ends not plugged
// in.
TEST(PiBridgeProbe, EmptyBasesAreNotPluggedIn) {
    Rig rig({});
    rig.linkUp = true;
    rig.bridge->setConnection(true, true);
    rig.bridge->probe();
    EXPECT_EQ(rig.bridge->state(), PiAppState::notPluggedIn);
}

// The first probe hangs on the Pi for the 2 s time-out; an overlapping probe must return without
// reading the token store or sending, and the state stays readable meanwhile.
TEST(PiBridgeProbe, ProbesNeverOverlapAndAHungPiDoesNotHoldTheStateLock) {
    FakeWlanPi pi;
    pi.behave("GET /status", {{"hang", true}});
    Rig rig({pi.base()}, 2.0);
    rig.tokens->save(kToken);
    rig.linkUp = true;
    auto running = std::async(std::launch::async, [&] { rig.bridge->probe(); });
    while (pi.requestCount() == 0) std::this_thread::sleep_for(20ms);
    const int loadsBefore = rig.tokens->loads;
    rig.bridge->probe();  // returns at once, sending nothing
    EXPECT_EQ(rig.tokens->loads, loadsBefore);
    EXPECT_EQ(pi.requestCount(), 1u);
    // The state stays readable while the probe waits on the Pi.
    EXPECT_EQ(rig.bridge->appStatus()["pi"], "not-plugged-in");
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
    // Time-out with the link up gives not responding.
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);
    // Once it is over, the next probe runs again.
    rig.bridge->probe();
    EXPECT_EQ(pi.requestCount(), 2u);
}

// The Pi sends its status slowly; with a 1 s time-out and two bases, the 20 s bound holds only if
// the time-out caps the whole exchange rather than restarting with each piece that arrives.
TEST(PiBridgeProbe, TrickledStatusIsBoundedByTheTimeOut) {
    FakeWlanPi pi;
    pi.acceptToken(kToken);
    pi.behave("GET /status", {{"trickle", true}});
    Rig rig({pi.base(), pi.base()}, 1.0);
    rig.tokens->save(kToken);
    rig.linkUp = true;
    const auto started = std::chrono::steady_clock::now();
    rig.bridge->probe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);
}

TEST(PiBridgeAutoPairing, SucceedsWithinTheProbe) {
    FakeWlanPi pi;
    pi.acceptToken(kSshToken);
    Rig rig({pi.base()});
    rig.credentials->tokens["127.0.0.1"] = kSshToken;
    rig.bridge->probe();
    EXPECT_EQ(rig.bridge->state(), PiAppState::connected);
    EXPECT_EQ(rig.tokens->token(), kSshToken);
    EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"WLAN Pi auto-pair succeeded"});
    const auto seen = pi.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer " + kSshToken);
}

// Each failed attempt logs the next delay, doubling from 5 s and capped at 300 s; a probe 1 ms
// short of the delay skips pairing silently, and the last 1 ms lets the next loop's probe try
// again.
TEST(PiBridgeAutoPairing, BacksOffExponentiallyAndClearsWhenThePiGoes) {
    FakeWlanPi pi;
    Rig rig({pi.base()});  // no SSH token: every attempt fails with 401
    std::vector<std::string> expected;
    for (int delay : {5, 10, 20, 40, 80, 160, 300, 300}) {
        rig.bridge->probe();
        expected.push_back("WLAN Pi auto-pair failed (status 401); retry in " + std::to_string(delay) + " seconds");
        EXPECT_EQ(rig.log.lines(), expected);
        EXPECT_EQ(rig.bridge->appStatus(),
                  (Json{{"app", "ok"}, {"pi", "needs-pairing"}, {"autoPairFailed", true}}));
        // Probes before the delay is over skip pairing silently.
        rig.clock.advance(std::chrono::milliseconds(delay * 1000 - 1));
        rig.bridge->probe();
        EXPECT_EQ(rig.log.lines().size(), expected.size());
        rig.clock.advance(1ms);
    }
    // One credential lookup per attempt: eight failures, eight lookups.
    EXPECT_EQ(rig.credentials->asked().size(), 8u);

    // Not responding hides the flag but keeps the back-off.
    rig.bridge->setNotResponding();
    EXPECT_FALSE(rig.bridge->appStatus().contains("autoPairFailed"));

    // A probe that finds no Pi clears the back-off: the next attempt runs at once.
    rig.clock.advance(1ms);
    rig.bridge->setConnection(false, false);
    rig.bridge->probe();
    // asked() counts each credential lookup, so nine means the probe after setConnection(false,
    // false) tried pairing again.
    EXPECT_EQ(rig.credentials->asked().size(), 9u);
}

// Three seconds is inside the first 5 s delay, so neither a log line nor a lookup follows.
TEST(PiBridgeAutoPairing, ProbeThreeSecondsAfterAFailureDoesNotTry) {
    FakeWlanPi pi;
    Rig rig({pi.base()});
    rig.bridge->probe();
    ASSERT_EQ(rig.log.lines().size(), 1u);
    rig.clock.advance(3s);
    rig.bridge->probe();
    EXPECT_EQ(rig.log.lines().size(), 1u);
    EXPECT_EQ(rig.credentials->asked().size(), 1u);
}

TEST(PiBridgeBackoff, Delays) {
    // The rows follow 5·2^(n−1) seconds capped at 300: n = 6 gives 160, n = 7 would give 320 and
    // is held at 300, and n = 50 checks the cap for large counts.
    const std::pair<std::int64_t, double> table[] = {{1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 80}, {6, 160}, {7, 300}, {50, 300}};
    for (auto [n, seconds] : table) EXPECT_DOUBLE_EQ(PiBridge::pairBackoff(n).count(), seconds) << n;
}

TEST(PiBridgeCodePairing, BadInputIsRefusedBeforeAnythingIsSent) {
    FakeWlanPi pi;
    Rig rig({pi.base()});
    // Five or seven digits, a number instead of text, non-JSON, an array, a letter, a trailing
    // newline, full-width digits, an empty object and an empty body all get the same 400.
    for (const std::string body :
         {"{\"code\":\"12345\"}", "{\"code\":\"1234567\"}", "{\"code\":123456}", "not json", "[\"123456\"]",
          "{\"code\":\"12345a\"}", "{\"code\":\"123456\\n\"}", "{\"code\":\"\\uff11\\uff12\\uff13\\uff14\\uff15\\uff16\"}",
          "{}", ""}) {
        SCOPED_TRACE(body);
        const auto answer = rig.bridge->pair(body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(parseJson(answer.body), (Json{{"error", "Enter the 6 digit code shown on WLAN Pi"}}));
        EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    }
    // A space inside the code is refused too, and none of these bad inputs reached the Pi.
    EXPECT_EQ(rig.bridge->pairCode("12 456").status, 400);
    EXPECT_EQ(pi.requestCount(), 0u);
}

TEST(PiBridgeCodePairing, Answers) {
    const struct {
        const char* name;
        Json behaviour;  // of POST /pairing; null: the Pi's own pairing
        std::string key;
        bool failSave;
        int status;
        Json body;
        bool stored;
    } rows[] = {
        {"token", nullptr, "token", false, 200, {{"paired", true}}, true},
        {"bearer alone", nullptr, "bearer", false, 200, {{"paired", true}}, true},
        {"accessToken alone", nullptr, "accessToken", false, 200, {{"paired", true}}, true},
        {"null token stops the search", {{"status", 200}, {"body", {{"token", nullptr}, {"bearer", kToken}}}}, "", false,
         502, {{"error", "WLAN Pi did not return a pairing token"}}, false},
        {"empty token", {{"status", 200}, {"body", {{"token", ""}}}}, "", false, 502,
         {{"error", "WLAN Pi did not return a pairing token"}}, false},
        {"token with a line break", {{"status", 200}, {"body", {{"token", "abc\r\nX-Evil: 1"}}}}, "", false, 502,
         {{"error", "WLAN Pi did not return a pairing token"}}, false},
        {"not JSON", {{"status", 200}, {"body", "paired!"}}, "", false, 502,
         {{"error", "WLAN Pi did not return a pairing token"}}, false},
        {"refused", {{"status", 403}, {"body", {{"detail", "secret pi text"}}}}, "", false, 403,
         {{"error", "WLAN Pi pairing failed"}}, false},
        {"store fails", nullptr, "token", true, 500, {{"error", "Could not save WLAN Pi pairing"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWlanPi pi;
        if (row.behaviour.is_null()) pi.offerCode("123456", kToken, row.key);
        else pi.behave("POST /pairing", row.behaviour);
        Rig rig({pi.base()});
        rig.tokens->failSave = row.failSave;
        // The extra name field is dropped: the Pi gets only the code.
        const auto answer = rig.bridge->pair("{\"code\":\"123456\",\"name\":\"extra\"}");
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(parseJson(answer.body), row.body);
        EXPECT_EQ(rig.tokens->token().has_value(), row.stored);
        // Connected exactly when the token was stored; every failure row leaves the state needing
        // pairing.
        EXPECT_EQ(rig.bridge->state(), row.stored ? PiAppState::connected : PiAppState::needsPairing);
        // The Pi sees the code alone, without a bearer.
        const auto seen = pi.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], "POST");
        EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/pairing");
        EXPECT_EQ(parseJson(seen[0]["body"].get<std::string>()), (Json{{"code", "123456"}}));
        EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    }
}

// With no base reachable, code pairing answers 502 and moves the state to not plugged in.
TEST(PiBridgeCodePairing, NoPiReachable) {
    Rig rig({refusedBase(), refusedBase()});
    rig.bridge->setConnection(true, true);
    const auto answer = rig.bridge->pairCode("123456");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(parseJson(answer.body), (Json{{"error", "WLAN Pi pairing failed"}}));
    EXPECT_EQ(rig.bridge->state(), PiAppState::notPluggedIn);
}

// Both bases are the same Pi: a pairing that reached the first must not run again on the second,
// where the consumed code would be refused and reported as a failure.
TEST(PiBridgeCodePairing, APostThatReachedThePiIsNotResentToTheNextBase) {
    // The first Pi hangs on both pairing and scan, so each call times out on it and must not fall
    // through to the second.
    FakeWlanPi first, second;
    first.behave("POST /pairing", {{"hang", true}});
    first.behave("POST /scan", {{"hang", true}});
    second.offerCode("123456", kToken);
    Rig rig({first.base(), second.base()});
    const auto answer = rig.bridge->pairCode("123456");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 0u);
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);
    // The proxy's own answer says what the state says: the Pi is there, not answering.
    rig.bridge->setConnection(true, true);
    const auto forwarded = rig.bridge->forward("POST", "/scan", "{}", kToken);
    EXPECT_EQ(forwarded.status, 502);
    EXPECT_EQ(parseJson(forwarded.body), (Json{{"error", "WLAN Pi is not responding"}}));
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);
    EXPECT_EQ(second.requestCount(), 0u);

    // A first base that could not be reached at all passes the call on.
    Rig unreachable({refusedBase(), second.base()});
    EXPECT_EQ(unreachable.bridge->pairCode("123456").status, 200);
    EXPECT_EQ(unreachable.tokens->token(), kToken);
}

TEST(PiBridgeConnectedPairing, SecondHostPairs) {
    FakeWlanPi first;  // 127.0.0.1
    FakeWlanPi second({}, "127.0.0.2", 0, "127.0.0.2");
    second.acceptToken(kSshToken);
    Rig rig({first.base(), second.base()});
    rig.credentials->tokens["127.0.0.2"] = kSshToken;
    const auto answer = rig.bridge->pairConnectedPi(*rig.credentials);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(parseJson(answer.body), (Json{{"paired", true}}));
    EXPECT_EQ(rig.credentials->asked(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(first.requestCount(), 0u);
    EXPECT_EQ(rig.tokens->token(), kSshToken);
    EXPECT_EQ(rig.bridge->state(), PiAppState::connected);
}

// A token the Pi rejects gives 401 with setup advice, and a token that cannot be saved gives 500;
// neither changes the not-responding state.
TEST(PiBridgeConnectedPairing, RejectedOrUnsavedToken) {
    FakeWlanPi pi;
    Rig rig({pi.base()});
    rig.credentials->tokens["127.0.0.1"] = kSshToken;
    rig.bridge->setNotResponding();
    auto answer = rig.bridge->pairConnectedPi(*rig.credentials);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(parseJson(answer.body),
              (Json{{"error", "WLAN Pi needs pairing. Connect the Pi and complete walkora SSH setup on this computer, then try again."}}));
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);

    pi.acceptToken(kSshToken);
    rig.tokens->failSave = true;
    answer = rig.bridge->pairConnectedPi(*rig.credentials);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(parseJson(answer.body), (Json{{"error", "Could not save WLAN Pi pairing"}}));
    EXPECT_EQ(rig.bridge->state(), PiAppState::notResponding);
}

// Unlike the probe, a forwarded 401 or 403 keeps the stored token while marking the Pi as needing
// pairing; a call without a bearer also ends there; a 500 passes through with the state connected;
// a forget that succeeds drops the token, and one that fails keeps both token and state.
TEST(PiBridgeForward, AnswersAndState) {
    const struct {
        const char* name;
        std::string method, path;
        bool bearer;
        Json behaviour;
        int status;
        PiAppState state;
        bool tokenKept;
    } rows[] = {
        {"accepted", "GET", "/diagnostics", true, nullptr, 200, PiAppState::connected, true},
        {"rejected token kept", "GET", "/diagnostics", true, {{"status", 401}}, 401, PiAppState::needsPairing, true},
        {"403 rejected", "POST", "/scan", true, {{"status", 403}}, 403, PiAppState::needsPairing, true},
        {"no bearer", "GET", "/status", false, {{"status", 200}}, 200, PiAppState::needsPairing, true},
        {"server error passes", "GET", "/diagnostics", true, {{"status", 500}, {"body", {{"e", 1}}}}, 500,
         PiAppState::connected, true},
        {"forget succeeds", "POST", "/pairing/forget", true, nullptr, 200, PiAppState::needsPairing, false},
        {"forget fails", "POST", "/pairing/forget", true, {{"status", 500}}, 500, PiAppState::connected, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWlanPi pi;
        pi.acceptToken(kToken);
        if (!row.behaviour.is_null()) pi.behave(row.method + " " + row.path, row.behaviour);
        Rig rig({pi.base()});
        rig.tokens->save(kToken);
        const auto answer = rig.bridge->forward(row.method, row.path, "", row.bearer ? std::optional(kToken) : std::nullopt);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(rig.bridge->state(), row.state);
        EXPECT_EQ(rig.tokens->token().has_value(), row.tokenKept);
    }
}

// The 302 is returned as it stands, and an answer without a content type gets the JSON one.
TEST(PiBridgeForward, PassesThePiAnswerUnchanged) {
    FakeWlanPi pi;
    pi.behave("GET /captures/current", {{"status", 302}, {"body", "moved"}, {"contentType", "text/plain"},
                                         {"headers", {{"Location", "http://127.0.0.1:1/elsewhere"}}}});
    pi.behave("GET /diagnostics", {{"status", 200}, {"body", ""}, {"contentType", nullptr}});
    Rig rig({pi.base()});
    auto answer = rig.bridge->forward("GET", "/captures/current", "", kToken);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.body, "moved");
    EXPECT_EQ(answer.contentType, "text/plain");
    answer = rig.bridge->forward("GET", "/diagnostics", "", kToken);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(pi.requestCount(), 2u);  // the redirect was not followed
}

// The first base hangs only once: the first call times out there and is answered by the second,
// and the next call starts again from the first.
TEST(PiBridgeForward, TimedOutFirstBaseThenSecondAndAgainFromTheFirst) {
    FakeWlanPi first, second;
    first.behave("GET /diagnostics", {{"hang", true}, {"once", true}});
    first.acceptToken(kToken);
    second.acceptToken(kToken);
    Rig rig({first.base(), second.base()});
    auto answer = rig.bridge->forward("GET", "/diagnostics", "", kToken);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 1u);
    answer = rig.bridge->forward("GET", "/diagnostics", "", kToken);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(first.requestCount(), 2u);
    EXPECT_EQ(second.requestCount(), 1u);
}

// A Pi that answered, but with an answer that could not be read, is there: not "not plugged in".
TEST(PiBridgeForward, AnUnreadableAnswerIsNotAMissingPi) {
    // A 3 MiB answer against a 1 MiB limit: the Pi answered, so the state is not responding and
    // the answer is a 502 saying it could not be read.
    FakeWlanPi pi;
    pi.behave("GET /diagnostics", {{"status", 200}, {"huge", 3 << 20}});
    auto transport = test::loopbackTransport(2.0)->settings();
    transport.maxAnswerBytes = 1 << 20;
    auto tokens = std::make_shared<test::MemoryTokenStore>();
    PiBridge::Parts parts;
    parts.transport = std::make_shared<CurlPiTransport>(transport);
    parts.tokens = tokens;
    parts.bases = std::vector<std::string>{pi.base()};
    parts.credentials = std::make_shared<test::ScriptedCredentials>();
    parts.log = [](const std::string&) {};
    PiBridge bridge(std::move(parts));
    const auto answer = bridge.forward("GET", "/diagnostics", "", kToken);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(parseJson(answer.body), (Json{{"error", "WLAN Pi's answer could not be read"}}));
    EXPECT_EQ(bridge.state(), PiAppState::notResponding);
}

// Four calls may wait on the Pi at once; a fifth is answered 503 at once, sends nothing and
// leaves the state alone, and a place frees when a call ends.
TEST(PiBridgeForward, AtMostFourCallsWaitOnThePi) {
    FakeWlanPi pi;
    pi.acceptToken(kToken);
    pi.behave("GET /diagnostics", {{"delay", 10}});
    // A 30 s time-out keeps the Pi's 10 s delay from ending the four calls early.
    Rig rig({pi.base()}, 30.0);
    rig.bridge->setConnection(true, true);
    std::vector<std::future<PiBridgeResponse>> waiting;
    for (int i = 0; i < PiBridge::kMaxCallsInFlight; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return rig.bridge->forward("GET", "/diagnostics", "", kToken); }));
    // Wait up to about 5 s for all four calls to reach the Pi.
    for (int i = 0; i < 100 && pi.requestCount() < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pi.requestCount(), 4u);
    const auto started = std::chrono::steady_clock::now();
    // Both forward and relay share the four places and get the same 503.
    for (const auto& busy : {rig.bridge->forward("GET", "/status", "", kToken), rig.bridge->relay("GET", "/status", "")}) {
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(parseJson(busy.body), (Json{{"error", "WLAN Pi is busy with other calls; try again"}}));
    }
    // Not once a place came free: the calls in flight wait 10 s on the Pi.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(pi.requestCount(), 4u);
    EXPECT_EQ(rig.bridge->state(), PiAppState::connected);
    for (auto& f : waiting) EXPECT_EQ(f.get().status, 200);
    // With the four calls done, a place is free again.
    EXPECT_EQ(rig.bridge->forward("GET", "/status", "", kToken).status, 200);
}

// A body that arrives in pieces is scrubbed as a whole would be, wherever the pieces break.
TEST(PiStreamScrubber, OccurrencesAcrossPieces) {
    const std::string secret = "SECRETTOKEN";
    // Whole occurrences, back-to-back occurrences, a near miss, an occurrence split by an extra
    // letter and one at the end, so every piece size below cuts the secret at a different point.
    const std::string body = "a" + secret + "b" + secret + secret + "SECRETTOKE" + "xSECRET" + "TOKEN" + "SECRETTOKENz";
    const std::string expected = PiBridge::scrub(PiBridgeResponse{200, body, "text/plain"}, secret).body;
    ASSERT_NE(expected.find("[redacted]"), std::string::npos);
    // Sizes 10, 11 and 12 sit around the secret's length of 11.
    for (std::size_t size : {1u, 2u, 3u, 5u, 10u, 11u, 12u, 23u, 1000u}) {
        PiStreamScrubber scrubber(secret);
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += size) out += scrubber.push(std::string_view(body).substr(at, size));
        out += scrubber.finish();
        EXPECT_EQ(out, expected) << "pieces of " << size;
    }
}

TEST(PiBridgeForward, NoBaseAnswers) {
    // No base at all gives 502 with not plugged in; two refused bases give the same state for a
    // POST.
    Rig none({});
    none.bridge->setConnection(true, true);
    auto answer = none.bridge->forward("GET", "/status", "", kToken);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(parseJson(answer.body), (Json{{"error", "WLAN Pi is not plugged in"}}));
    EXPECT_EQ(none.bridge->state(), PiAppState::notPluggedIn);

    Rig refused({refusedBase(), refusedBase()});
    refused.bridge->setConnection(true, true);
    answer = refused.bridge->forward("POST", "/scan", "{}", kToken);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(refused.bridge->state(), PiAppState::notPluggedIn);
}

}  // namespace
}  // namespace ferrowave
