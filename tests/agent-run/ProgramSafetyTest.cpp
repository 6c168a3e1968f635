// The real vrn-tessaly-mac program against what can go wrong around it: a queue file whose end
// an unclean shutdown damaged, a settings file that says more than it means, answers of the
// monitoring service that redirect, run long or carry control characters, and a disk with room
// for small files only.
#include <gtest/gtest.h>

#include "agent/LocalStore.h"
#include "tests/agent-run/AgentWorld.h"

using namespace ferrowave;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// `count` samples a minute apart, the newest a minute old, as earlier runs queued them.
std::vector<agent::Pending> queuedSamples(int count) {
    std::vector<agent::Pending> out;
    const std::int64_t now = agent::currentMillis();
    for (int i = count; i > 0; --i) {
        agent::Pending p;
        p.sample.timestamp = now - i * 60'000;
        p.sample.associated = true;
        p.status.agent_version = "mac-0.4.0";
        out.push_back(p);
    }
    return out;
}

std::string encoded(const Json& value) { return agent::encodeRecord(value).value(); }

std::vector<std::int64_t> ingestedTimes(const test::AgentWorld& world) {
    std::vector<std::int64_t> out;
    for (const auto& r : world.service.requests("ingest"))
        for (const auto& t : r.value("timestamps", Json::array())) out.push_back(t.get<std::int64_t>());
    return out;
}

std::vector<fs::path> keptDamaged(const test::AgentWorld& world) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(world.folder()))
        if (e.path().filename().string().starts_with("queue.json.damaged-")) out.push_back(e.path());
    return out;
}

// A settings file beside the world's, holding its members changed by `change`.
std::map<std::string, std::string> settingsEnvironment(const test::AgentWorld& world, const std::string& text) {
    auto env = world.environment();
    const fs::path file = world.home() / "changed-settings.json";
    test::writeFile(file, text);
    env["FERROWAVE_AGENT_SETTINGS"] = file.string();
    return env;
}

Json worldSettings(const test::AgentWorld& world) {
    return parseJson(test::readFile(world.environment().at("FERROWAVE_AGENT_SETTINGS"))).value();
}

}  // namespace

TEST(AgentProgramSafety, DamagedQueueEndCostsOnlyWhatIsPastTheDamage) {
    const auto samples = queuedSamples(3);
    Json array = Json::array();
    for (const auto& p : samples) array.push_back(agent::toJson(p));
    const std::string whole = encoded(array);
    const std::string last = encoded(agent::toJson(samples[2]));
    const std::size_t lastAt = whole.find(last);
    ASSERT_NE(lastAt, std::string::npos);
    const std::size_t cut = lastAt + last.size() / 2;
    struct Case {
        const char* name;
        std::string text;
        std::size_t kept;
        std::size_t soundBytes;  // where the damage starts
    } cases[] = {
        {"closing bracket missing", whole.substr(0, whole.size() - 1), 3, whole.size() - 1},
        {"cut inside an element", whole.substr(0, cut), 2, lastAt - 1},
        {"zeros appended", whole + std::string(4096, '\0'), 3, whole.size()},
        {"zeros over the last blocks", whole.substr(0, lastAt + 10) + std::string(whole.size() - lastAt - 10, '\0'), 2,
         lastAt - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentWorld world;
        world.pair();
        test::writeFile(world.file("queue.json"), c.text);
        const auto r = world.run({"run"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Sample uploaded.\n");

        // Every sample before the damage went out, oldest first, and then the new one.
        const auto sent = ingestedTimes(world);
        ASSERT_EQ(sent.size(), c.kept + 1);
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(sent[i], samples[i].sample.timestamp);
        EXPECT_EQ(test::readFile(world.file("queue.json")), "[]");

        // The file as it was stays beside the queue, and the log says what was left out.
        const auto kept = keptDamaged(world);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::readFile(kept[0]), c.text);
        const std::size_t dropped = c.text.size() - c.soundBytes;
        EXPECT_NE(test::readFile(world.log()).find(" note queue.json is damaged from byte " + std::to_string(c.soundBytes) +
                                                    " on: " + std::to_string(dropped) + " bytes left out"),
                  std::string::npos)
            << test::readFile(world.log());

        // The next run finds a sound queue and keeps nothing more.
        EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");
        EXPECT_EQ(keptDamaged(world).size(), 1u);
    }
}

TEST(AgentProgramSafety, AnUnreadableElementLeavesTheFileAsItWasBesideTheQueue) {
    const auto samples = queuedSamples(3);
    Json unreadable = agent::toJson(samples[1]);
    unreadable.erase("status");
    const std::string first = encoded(agent::toJson(samples[0])), last = encoded(agent::toJson(samples[2]));
    const std::string middle = "[" + first + "," + encoded(unreadable) + "," + last + "]";
    const struct {
        const char* name;
        std::string text;
        std::vector<std::int64_t> sent;  // before the run's own sample
        std::string note;
    } cases[] = {
        {"in the middle", middle, {samples[0].sample.timestamp, samples[2].sample.timestamp},
         " note queue.json: 1 element that could not be read was left out, the others stay queued; the file as it was is kept as "},
        {"in the middle, and the end cut off", middle.substr(0, middle.size() - last.size() / 2), {samples[0].sample.timestamp},
         " bytes left out, the samples before kept; 1 element that could not be read was left out; the file as it was is kept as "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentWorld world;
        world.pair();
        test::writeFile(world.file("queue.json"), c.text);
        EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");

        auto sent = ingestedTimes(world);
        ASSERT_EQ(sent.size(), c.sent.size() + 1);
        sent.pop_back();
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(test::readFile(world.file("queue.json")), "[]");
        // Nothing a person could still recover is gone: the element that could not be read
        // stays in the file as it was.
        const auto kept = keptDamaged(world);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::readFile(kept[0]), c.text);
        const std::string log = test::readFile(world.log());
        EXPECT_NE(log.find(c.note + kept[0].filename().string() + "\n"), std::string::npos) << log;

        EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");
        EXPECT_EQ(keptDamaged(world).size(), 1u);
    }
}

TEST(AgentProgramSafety, SettingsThatSayMoreThanTheyMeanStopTheProgram) {
    test::AgentWorld world;
    world.pair();
    Json misspelt = worldSettings(world);
    misspelt["internetTarget"] = Json::array({"127.0.0.5"});
    misspelt["dnsServer"] = Json::array({"127.0.0.1:9"});
    Json one = worldSettings(world);
    one["speedBaseUrl"] = "http://127.0.0.1:9";
    // The same member twice, the public default's host last: which one stands, nothing would say.
    const std::string sound = worldSettings(world).dump();
    const std::string twice = sound.substr(0, sound.size() - 1) + ",\"dnsName\":\"example.com\"}";
    // Inside a nested object too, and named as JSON writes it.
    const std::string nested = sound.substr(0, sound.size() - 1) + ",\"x\":{\"a\u00e9\":1,\"a\u00e9\":2}}";
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"two misspelt members", misspelt.dump(), ": unknown members \"dnsServer\", \"internetTarget\""},
        {"one unknown member", one.dump(), ": unknown member \"speedBaseUrl\""},
        {"a member given twice", twice, " gives the member \"dnsName\" twice"},
        {"a nested member given twice", nested, " gives the member \"a\u00e9\" twice"},
        // The parser would stop at the NUL and never see what follows it.
        {"a second document after a NUL", worldSettings(world).dump() + std::string(1, '\0') + "{\"caFile\":\"/\"}",
         " is not valid JSON (a NUL byte at byte " + std::to_string(worldSettings(world).dump().size() + 1) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ChildProcess child(world.command({"run"}), settingsEnvironment(world, c.text));
        EXPECT_EQ(child.wait(seconds(60)), 1);
        EXPECT_EQ(child.output(), "");
        EXPECT_NE(child.errors().find(c.error), std::string::npos) << child.errors();
        EXPECT_NE(child.errors().find("changed-settings.json"), std::string::npos) << child.errors();
        EXPECT_TRUE(world.service.requests().empty());
        EXPECT_FALSE(fs::exists(world.file("status.json")));
    }

    // A peer's answer with anything after a NUL is no answer: the targets are not loaded.
    world.service.behave({{"targets",
                           {{"status", 200},
                            {"body", Json{{"targets", Json::array({{{"id", "a"}, {"url", world.http.base() + "/ok"}}})}}.dump() +
                                         std::string(1, '\0') + "trailing"}}}});
    EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");
    EXPECT_EQ(world.json("http-status.json"), Json::object());
}

TEST(AgentProgramSafety, AcceptedUploadCountsWhateverSizeItsAnswerIs) {
    for (std::size_t bytes : {std::size_t{1024 * 1024 + 1}, std::size_t{3 * 1024 * 1024}}) {
        SCOPED_TRACE(bytes);
        test::AgentWorld world;
        world.pair();
        world.service.behave({{"ingest", {{"status", 201}, {"bodyBytes", bytes}}}});
        const auto r = world.run({"run"});
        EXPECT_EQ(r.out, "Sample uploaded.\n");
        EXPECT_EQ(test::readFile(world.file("queue.json")), "[]");
        EXPECT_EQ(world.service.requests("ingest").size(), 1u);
    }
}

TEST(AgentProgramSafety, ControlCharactersFromThePairingAnswer) {
    test::AgentWorld world;
    const std::string ingest = world.service.base() + "/monitor/ingest";
    auto answer = [&](const std::string& name, const std::string& token) {
        return Json{{"pair",
                     {{"status", 201},
                      {"json", {{"ok", true}, {"sensor_id", "s"}, {"name", name}, {"token", token}, {"ingest_url", ingest}}}}}};
    };
    const struct {
        const char* name;
        Json behaviour;
        int status;
        std::string out, err;
    } cases[] = {
        {"a token that would add a header line", answer("Lab", "t\r\nX-Injected: 1"), 1, "", "Pairing failed.\n"},
        {"a token with a tab", answer("Lab", "t\tt"), 1, "", "Pairing failed.\n"},
        {"a token with DEL", answer("Lab", "t\x7f"), 1, "", "Pairing failed.\n"},
        {"a name that would drive the terminal", answer("Lab\x1b]0;owned\x07 \xc2\x9b" "2J\\", "good-token"), 0,
         "Paired sensor Lab\\x1b]0;owned\\x07 \\xc2\\x9b2J\\\\.\n", ""},
        {"a name in any script", answer("Labor Zürich 東", "good-token"), 0, "Paired sensor Labor Zürich 東.\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.config(Json{{"apiBase", world.service.base()}});
        world.service.behave(c.behaviour);
        const auto r = world.run({"pair", "AB12CD"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        const auto config = world.json("config.json").value();
        EXPECT_EQ(config.value("token", Json()), c.status == 0 ? Json("good-token") : Json()) << config;
    }

    // A token stored with control characters (by hand, or by an earlier version) is no token:
    // nothing is sent with it.
    world.config(Json{{"apiBase", world.service.base()}, {"token", world.service.token() + "\r\nX-Injected: 1"}});
    const auto run = world.run({"run"});
    EXPECT_EQ(run.out, "Pair the sensor first.\n");
    for (const auto& request : world.service.requests()) EXPECT_FALSE(request["headers"].contains("x-injected")) << request;
    EXPECT_TRUE(world.service.requests("targets").empty());

    // A network name with escape sequences is printed escaped by the status report.
    Json radio = parseJson(test::readFile(worldSettings(world)["wifiEnvironment"].get<std::string>())).value();
    radio["interface"]["ssid"] = "Lab\x1b[2J";
    test::writeFile(world.home() / "radio.json", radio.dump());
    Json settings = worldSettings(world);
    settings["wifiEnvironment"] = (world.home() / "radio.json").string();
    test::ChildProcess status(world.command({"status"}), settingsEnvironment(world, settings.dump()));
    ASSERT_EQ(status.wait(seconds(60)), 0);
    EXPECT_NE(status.output().find("\nNetwork: Lab\\x1b[2J\n"), std::string::npos) << status.output();
}

TEST(AgentProgramSafety, UploadTimesOutliveAQueueThatCannotBeSaved) {
    test::AgentWorld world;
    world.pair();
    agent::LocalStore(world.folder()).saveQueue(queuedSamples(100));
    // A file-size limit that the queue passes and every other file of the run stays under, as on
    // a disk with room left for small files only; with SIGXFSZ ignored the write fails (EFBIG)
    // instead of ending the program.
    std::vector<std::string> limited{"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=4096 \"$0\" \"$@\""};
    for (const auto& word : world.command({"run"})) limited.push_back(word);
    {
        test::ChildProcess run(limited, world.environment());
        ASSERT_EQ(run.wait(seconds(60)), 0) << run.errors();
        EXPECT_EQ(run.output(), "Reading failed. Check the local configuration and storage.\n");
    }
    EXPECT_EQ(world.service.requests("ingest").size(), 9u);
    // The nine attempts are on record, and the log names the file that could not be written.
    EXPECT_EQ(world.json("upload-times.json").value().size(), 9u);
    EXPECT_NE(test::readFile(world.log()).find(" note could not write " + world.file("queue.json").string() + " ("),
              std::string::npos)
        << test::readFile(world.log());

    // With room again, the next run within the minute sends nothing: the limit holds although
    // the queue still offers the samples already accepted.
    const auto r = world.run({"run"});
    EXPECT_EQ(r.out, "Readings queued.\n");
    EXPECT_EQ(world.service.requests("ingest").size(), 9u);
    EXPECT_EQ(world.json("queue.json").value().size(), 101u);
}

TEST(AgentProgramSafety, RedirectToAnotherOriginIsTheAnswer) {
    test::AgentWorld world;
    world.pair();
    // Another port of the same host, trusted as much as the service itself.
    test::FakeService elsewhere("test-token-1", 0, &world.service);
    const std::string ingest = "/monitor/ingest";
    auto redirect = [&](const std::string& to, const Json& then) {
        Json script = then;
        script["sequence"] = Json::array({{{"status", 307}, {"headers", {{"Location", to}}}}});
        return Json{{"ingest", script}};
    };
    const std::string otherHost = "https://localhost:" + std::to_string(world.service.port()) + ingest;
    const struct {
        const char* name;
        Json behaviour;
        std::string out;
        int pending;
    } cases[] = {
        {"another host, which accepts", redirect(otherHost, {{"status", 201}}), "Upload unavailable. Sample saved for retry.\n", 1},
        {"another port, which refuses", redirect(elsewhere.base() + ingest, Json::object()),
         "Upload unavailable. Sample saved for retry.\n", 1},
        {"the same origin", redirect(world.service.base() + ingest + "?again=1", Json::object()), "Sample uploaded.\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(world.file("queue.json"), "[]");
        world.service.behave(c.behaviour);
        const auto r = world.run({"run"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(world.json("status.json").value()["pending"], c.pending);
        EXPECT_EQ(world.json("queue.json").value().size(), static_cast<std::size_t>(c.pending));
        EXPECT_TRUE(elsewhere.requests().empty());
        // Only the service's own origin ever saw a sample, each time with its token.
        for (const auto& request : world.service.requests("ingest"))
            EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer " + world.service.token());
    }
}
