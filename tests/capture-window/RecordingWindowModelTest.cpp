// The recording window's rules from tables: the pickers for radios of each band, the Start
// button, the helper line for every setup status, every capture state, the confirmation text and
// the summary with its group limit.
#include <gtest/gtest.h>

#include "app/capture/CaptureHelperSetup.h"
#include "app/capture/RecordingWindowModel.h"

namespace ferrowave::test {
namespace {

using Status = CaptureHelperSetup::Status;
using Strings = std::vector<std::string>;

// Each World gives its model four probes as lambdas that capture this: busy, helper ready, Wi-Fi
// on, and a file lookup. The model therefore reads whatever the fields hold at call time, and a
// test can flip a field between calls. Because of that capture, a World must stay where it was
// built. A copy's model would still read the old object.
struct World {
    // The defaults are an idle machine with the helper ready and Wi-Fi on. Tests change only the
    // probe a row is about.
    bool busy = false;
    bool helper = true;
    bool wifi = true;
    // Maps a file id from a status update to a path. Ids absent from this map resolve to nothing.
    std::map<std::string, std::string> files;
    // The braced list passes the probes in the order busy, helper, wifi, lookup. The model is
    // declared after the fields, so they are initialised before the lambdas can ever run.
    RecordingWindowModel model{{[this] { return busy; }, [this] { return helper; }, [this] { return wifi; },
                                [this](const std::string& id) -> std::optional<std::string> {
                                    auto it = files.find(id);
                                    // An unknown id yields nullopt rather than an empty path, so
                                    // the model can tell "no file" apart from a file.
                                    if (it == files.end()) return std::nullopt;
                                    return it->second;
                                }}};
};

// A helper line already in the ready state. It is used where a test needs the helper side out of
// the way, so that only the pickers, Wi-Fi or state decide.
const HelperLine kReady{CaptureHelperSetup::readyText, true};

// Takes the band first so the tables read band, channel, width. The Channel aggregate itself
// stores number, band, width in that order.
wifi::Channel ch(int band, int number, int width) { return wifi::Channel{number, band, width}; }

// Builds a powered-on interface named wlan0 with the given supported list. With no current channel
// given, the model has to pick defaults on its own.
wifi::InterfaceState radio(std::vector<wifi::Channel> supported, std::optional<wifi::Channel> current = std::nullopt) {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = true;
    s.supportedChannels = std::move(supported);
    s.channel = current;
    return s;
}

// A 2.4 and 5 GHz radio; some entries the capture core refuses or the bands do not know.
const std::vector<wifi::Channel> kDualBand = {
    ch(1, 1, 1),  ch(1, 6, 1),  ch(1, 6, 2),  ch(1, 11, 1), ch(1, 13, 1), ch(1, 14, 1) /* not a capture channel */,
    ch(2, 36, 1), ch(2, 36, 2), ch(2, 36, 3), ch(2, 40, 2), ch(2, 165, 3) /* 80 MHz above 164 */,
    ch(2, 149, 4), ch(4, 1, 1) /* unknown band */, ch(1, 3, 7) /* unknown width */};
// The picker table expects channels 1, 5 and 233 to survive. Channel 2 is dropped entirely, and
// 233 keeps only 20 MHz because its 160 MHz entry is refused.
const std::vector<wifi::Channel> kSixOnly = {ch(3, 1, 1),  ch(3, 5, 4),   ch(3, 2, 1) /* not (n-1)%4 */,
                                             ch(3, 233, 1), ch(3, 233, 4) /* 160 refused at the top */};

// One expected state of the three pickers: their items and selected title. An empty string means
// no selection, because the test reads selectedTitle() through value_or("").
struct PickerCase {
    const char* name;
    std::optional<wifi::InterfaceState> radio;
    Strings bands;
    std::string band;
    Strings channels;
    std::string channel;
    Strings widths;
    std::string width;
};

TEST(RecordingWindowModel, PickersFollowTheRadioAndTheCaptureRules) {
    // Traced from the rows with kDualBand: channels 14 (2.4 GHz), 3 (unknown width) and 165 (5
    // GHz), and the band-4 entry, vanish. That leaves 1, 6, 11 and 13 on 2.4 GHz, and 36, 40 and
    // 149 on 5 GHz. With no current channel, 2.4 GHz and channel 6 open. If the current channel's
    // band isn't offered, channel 1 opens instead. The selected width is 20 MHz even when the
    // radio's current width is 80.
    const PickerCase cases[] = {
        {"no interface", std::nullopt, {}, "", {}, "", {}, ""},
        {"no channel validates", radio({ch(1, 14, 1), ch(2, 165, 3)}), {}, "", {}, "", {}, ""},
        {"dual band, no current channel", radio(kDualBand), {"2.4 GHz", "5 GHz"}, "2.4 GHz",
         {"1", "6", "11", "13"}, "6", {"20 MHz", "40 MHz"}, "20 MHz"},
        {"current 5 GHz channel 36", radio(kDualBand, ch(2, 36, 3)), {"2.4 GHz", "5 GHz"}, "5 GHz",
         {"36", "40", "149"}, "36", {"20 MHz", "40 MHz", "80 MHz"}, "20 MHz"},
        {"current band not offered", radio(kDualBand, ch(3, 37, 1)), {"2.4 GHz", "5 GHz"}, "2.4 GHz",
         {"1", "6", "11", "13"}, "1", {"20 MHz"}, "20 MHz"},
        {"current 2.4 channel 11", radio(kDualBand, ch(1, 11, 1)), {"2.4 GHz", "5 GHz"}, "2.4 GHz",
         {"1", "6", "11", "13"}, "11", {"20 MHz"}, "20 MHz"},
        {"6 GHz only, no current channel", radio(kSixOnly), {"6 GHz"}, "6 GHz", {"1", "5", "233"}, "1",
         {"20 MHz"}, "20 MHz"},
        {"6 GHz current channel 5", radio(kSixOnly, ch(3, 5, 4)), {"6 GHz"}, "6 GHz", {"1", "5", "233"}, "5",
         {"160 MHz"}, "160 MHz"},
    };
    // SCOPED_TRACE tags any failure with the case name, and each case builds a fresh World so no
    // picker state leaks between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.model.loadChoices(c.radio);
        EXPECT_EQ(w.model.band.items, c.bands);
        EXPECT_EQ(w.model.band.selectedTitle().value_or(""), c.band);
        EXPECT_EQ(w.model.channel.items, c.channels);
        EXPECT_EQ(w.model.channel.selectedTitle().value_or(""), c.channel);
        EXPECT_EQ(w.model.width.items, c.widths);
        EXPECT_EQ(w.model.width.selectedTitle().value_or(""), c.width);
        // Start is judged only after a ready helper line. It is expected on exactly when at least
        // one band was offered.
        w.model.refreshHelper(kReady);
        EXPECT_EQ(w.model.startStop.enabled, !c.bands.empty());
    }
}

// Writing a picker's selected index does not by itself refill anything. The test calls bandChanged
// or channelChanged after each write, as the window's event handlers would.
TEST(RecordingWindowModel, PickerEventsRefillTheirDependents) {
    World w;
    // The current channel 40 at width code 2 selects 5 GHz and channel 40. Only 40 MHz is listed
    // because kDualBand has no other width for 40.
    w.model.loadChoices(radio(kDualBand, ch(2, 40, 2)));
    EXPECT_EQ(w.model.channel.selectedTitle(), "40");
    EXPECT_EQ(w.model.width.items, Strings{"40 MHz"});
    EXPECT_EQ(w.model.width.selectedTitle(), "40 MHz");

    w.model.band.selected = 0;  // 2.4 GHz: channel 6 preferred
    // Switching to 2.4 GHz refills channels and picks 6, which offers 20 and 40 MHz. Index 1 then
    // selects 40 MHz.
    w.model.bandChanged();
    EXPECT_EQ(w.model.channel.selectedTitle(), "6");
    EXPECT_EQ(w.model.width.items, (Strings{"20 MHz", "40 MHz"}));
    w.model.width.selected = 1;
    // The request takes band "2.4", channel 6 and width 40 from the pickers. The 30 comes from the
    // duration picker's default.
    auto r = w.model.startRequest();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CaptureRequest{"2.4", 6, 40, 30}));
    // maxBytes is not among the four values given above, so it is checked here on its own.
    EXPECT_EQ(r->maxBytes, 209715200);

    w.model.band.selected = 1;  // 5 GHz: the lowest channel
    // On 5 GHz the lowest channel, 36, is chosen rather than a preferred one.
    w.model.bandChanged();
    EXPECT_EQ(w.model.channel.selectedTitle(), "36");
    // Index 2 of the 5 GHz list 36, 40, 149 is 149, whose only kDualBand entry is width code 4, so
    // the width list refills to 160 MHz alone.
    w.model.channel.selected = 2;
    w.model.channelChanged();
    EXPECT_EQ(w.model.channel.selectedTitle(), "149");
    EXPECT_EQ(w.model.width.items, Strings{"160 MHz"});

    // With no interface there are no pickers to read, and startRequest gives nothing back.
    World empty;
    empty.model.loadChoices(std::nullopt);
    EXPECT_FALSE(empty.model.startRequest());
}

TEST(RecordingWindowModel, DurationsOpenOnThirtySecondsAndFallBackToTen) {
    World w;
    EXPECT_EQ(w.model.duration.items, (Strings{"10 s", "15 s", "30 s", "1 min", "2 min", "5 min", "10 min"}));
    EXPECT_EQ(w.model.duration.selectedTitle(), "30 s");
    EXPECT_EQ(w.model.selectedDuration(), 30);
    // Each pair is an index and the seconds expected for it, e.g. index 4 maps to "2 min", which
    // is 120. Indexes -1 and 7 fall outside the seven items and are expected to give 10, the same
    // as index 0.
    const std::pair<int, int> rows[] = {{0, 10}, {3, 60}, {4, 120}, {5, 300}, {6, 600}, {-1, 10}, {7, 10}};
    for (auto [index, seconds] : rows) {
        w.model.duration.selected = index;
        EXPECT_EQ(w.model.selectedDuration(), seconds) << index;
    }
}

TEST(RecordingWindowModel, StartButtonRule) {
    // The fields are the capture state, the three probes, whether a radio was offered, Start's
    // enabled flag before the refresh, and the flag expected after it.
    struct Row {
        const char* state;
        bool busy, helper, wifi, choices, before, enabled;
    };
    // While idle, finished or declined, Start needs the helper ready, Wi-Fi on and a radio. During
    // confirmation or restoring it goes off whatever it was before. The two recording rows show
    // busy leaves the flag exactly as preset, on or off.
    const Row rows[] = {
        {"idle", false, true, true, true, false, true},
        {"finished", false, true, true, true, false, true},
        {"declined", false, true, true, true, false, true},
        {"awaitingConfirmation", false, true, true, true, true, false},
        {"restoring", false, true, true, true, true, false},
        {"idle", false, false, true, true, true, false},
        {"idle", false, true, false, true, true, false},
        {"idle", false, true, true, false, true, false},
        // A recording holds the radio: the status display's decision stands.
        {"recording", true, false, false, false, true, true},
        {"recording", true, true, true, true, false, false},
    };
    for (const auto& r : rows) {
        World w;
        w.busy = r.busy;
        w.helper = r.helper;
        w.wifi = r.wifi;
        // std::optional(radio(...)) deduces optional<InterfaceState>, so both arms of the
        // conditional share one type with nullopt.
        w.model.loadChoices(r.choices ? std::optional(radio(kDualBand)) : std::nullopt);
        w.model.captureState = r.state;
        // Presetting the flag lets the rows see whether refreshStartButton decides it or leaves it
        // alone.
        w.model.startStop.enabled = r.before;
        w.model.refreshStartButton();
        EXPECT_EQ(w.model.startStop.enabled, r.enabled) << r.state << " helper " << r.helper << " wifi " << r.wifi;
    }
}

// The helper line from the set-up rules, for every state the controller can be in. Whether "Set
// Up…" shows follows the state: no wording decides it.
TEST(RecordingWindowModel, HelperLineForEverySetupStatus) {
    using Unit = CaptureHelperSetup::Unit;
    using In = CaptureHelperSetup::Inputs;
    // A registration error text built from a program name, exit status and message. The rows only
    // compare it as a whole.
    const std::string err = CaptureHelperSetup::registrationError("systemctl", 1, "Failed to enable unit: boom");
    const std::string command = "/usr/libexec/ferrowave/ferrowave-register-helper enable";
    // Starts from default Inputs and applies one lambda, so each row states only the fields that
    // differ from the defaults.
    const auto with = [](std::function<void(In&)> f) {
        In in;
        f(in);
        return in;
    };
    struct Row {
        // The expected status line and button states for one Inputs value under a given Wi-Fi
        // probe. Set Up's enabled flag is only checked when the button shows.
        const char* name;
        In in;
        bool wifi;
        std::string statusLine;
        bool setupShown, setupEnabled, removeShown, start;
    };
    // Several lambdas join two assignments with the comma operator; both assignments run, left to
    // right. Rows expecting "Recording declined." show that a ready line keeps the text a
    // recording wrote. In the Wi-Fi-off ready rows the hint replaces it instead.
    const Row rows[] = {
        {"not registered", with([](In& i) { i.status = Status::notRegistered; }), true, "Setting up\u2026", false, true,
         true, false},
        {"waiting for approval", with([](In& i) { i.status = Status::requiresApproval; }), true,
         CaptureHelperSetup::approvalText, true, true, true, false},
        {"a refresh's error", with([&](In& i) { i.status = Status::requiresApproval, i.registrationError = err; }), true,
         err, false, true, true, false},
        // A text that speaks of the approval decides nothing.
        {"a refresh's error in approval words",
         with([](In& i) { i.status = Status::notRegistered, i.registrationError = "a one-time approval"; }), true,
         "a one-time approval", false, true, true, false},
        {"the password is awaited", with([](In& i) { i.status = Status::requiresApproval, i.approvalUnderWay = true; }),
         true, CaptureHelperSetup::approvalUnderWayText, true, false, true, false},
        // What Set Up ended in: Set Up on offer after each.
        {"not given", with([](In& i) { i.status = Status::requiresApproval, i.setupOutcome = CaptureHelperSetup::approvalNotGiven(); }),
         true, CaptureHelperSetup::approvalNotGiven(), true, true, true, false},
        {"program failed",
         with([&](In& i) { i.status = Status::requiresApproval, i.setupOutcome = CaptureHelperSetup::approvalFailed(err); }),
         true, CaptureHelperSetup::approvalFailed(err), true, true, true, false},
        {"no agent", with([&](In& i) { i.status = Status::notRegistered, i.setupOutcome = CaptureHelperSetup::rootCommand(command); }),
         true, "Run this command as root: " + command, true, true, true, false},
        {"removed", with([](In& i) { i.status = Status::notRegistered, i.removed = true; }), true,
         CaptureHelperSetup::removed(), true, true, true, false},
        {"masked", with([](In& i) { i.unit = Unit::masked, i.setupOutcome = "kept"; }), true, CaptureHelperSetup::maskedText,
         false, true, true, false},
        {"unit missing", with([](In& i) { i.unit = Unit::missing; }), true, HelperSetupTexts::damaged, false, true, true,
         false},
        {"enabled, not listening", with([](In& i) { i.status = Status::enabled, i.active = false, i.registrationError = "x"; }),
         true, CaptureHelperSetup::notRunningText, true, true, true, false},
        {"another copy, helper enabled", with([](In& i) { i.status = Status::enabled, i.moveRequired = true; }), true,
         HelperSetupTexts::notInstalled, false, true, false, false},
        {"a refused removal, not listening",
         with([](In& i) { i.status = Status::enabled, i.active = false, i.removalRefused = "refused"; }), true,
         "refused", true, true, true, false},
        // Ready: the line keeps what the status display wrote.
        {"ready", with([](In& i) { i.status = Status::enabled; }), true, "Recording declined.", false, true, false, true},
        {"ready, Wi-Fi off", with([](In& i) { i.status = Status::enabled; }), false, "Turn Wi-Fi on first.", false, true,
         false, false},
        {"a refused removal", with([](In& i) { i.status = Status::enabled, i.removalRefused = "refused"; }), false,
         "refused", false, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        World w;
        w.wifi = r.wifi;
        w.model.loadChoices(radio(kDualBand));
        // A declined update first puts a recording's own text in the status, so each row shows
        // whether the helper line overrides it.
        w.model.update(Json{{"state", "declined"}});
        ASSERT_EQ(w.model.status, "Recording declined.");
        const HelperLine line = CaptureHelperSetup::line(r.in);
        // The helper probe follows the line's ready flag, keeping the start rule and the line in
        // agreement.
        w.helper = line.ready;
        w.model.refreshHelper(line);
        EXPECT_EQ(w.model.status, r.statusLine);
        EXPECT_EQ(w.model.setupButton.visible, r.setupShown);
        if (r.setupShown) EXPECT_EQ(w.model.setupButton.enabled, r.setupEnabled);
        EXPECT_EQ(w.model.removeButton.visible, r.removeShown);
        EXPECT_EQ(w.model.startStop.enabled, r.start);
        // In every row the inline set-up panel stays hidden with empty text. Only the buttons and
        // the status line change.
        EXPECT_FALSE(w.model.setupVisible);
        EXPECT_EQ(w.model.setupText, "");
    }
}

// Enabled meanwhile (by Set Up or by an administrator's hand): a set-up text or error still in the
// status line gives way to the ready text at the next refresh; a recording's own line stays.
TEST(RecordingWindowModel, ASetUpTextGivesWayWhenTheHelperIsEnabledAndARecordingsLineStays) {
    World w;
    w.model.loadChoices(radio(kDualBand));
    // Right after loadChoices, before any helper line, the status shows "Setting up…".
    EXPECT_EQ(w.model.status, "Setting up\u2026");
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "Ready to record.");

    w.helper = false;
    const std::string command = CaptureHelperSetup::rootCommand("/usr/libexec/ferrowave/ferrowave-register-helper enable");
    // Three identical refreshes keep the root-command text and keep Start off. Repeating the same
    // not-ready line changes nothing.
    for (int i = 0; i < 3; ++i) {
        w.model.refreshHelper(HelperLine{command, false, HelperLine::SetUp::offered});
        EXPECT_EQ(w.model.status, command);
        EXPECT_FALSE(w.model.startStop.enabled);
    }
    // Once the helper reports ready, the command text yields to the ready text and both set-up
    // buttons hide.
    w.helper = true;
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "Ready to record.");
    EXPECT_TRUE(w.model.startStop.enabled);
    EXPECT_FALSE(w.model.setupButton.visible);
    EXPECT_FALSE(w.model.removeButton.visible);

    // Wi-Fi off and on again: its hint is a set-up text too.
    w.wifi = false;
    // The helper is still ready, but with Wi-Fi off the Wi-Fi hint replaces the ready text.
    // Turning Wi-Fi back on restores the ready text on the next refresh.
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "Turn Wi-Fi on first.");
    w.wifi = true;
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "Ready to record.");

    // A recording's line, and a message of the window's own, stay.
    w.model.update(Json{{"state", "failed"}, {"error", "busy"}});
    // A failed recording's error text survives a ready refresh.
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "busy");
    // So does a message set through setStatus.
    w.model.setStatus("No network settings program was found.");
    w.model.refreshHelper(kReady);
    EXPECT_EQ(w.model.status, "No network settings program was found.");
}

TEST(RecordingWindowModel, EveryCaptureStateRendersTitleButtonsProgressAndStatusLine) {
    // A finished run whose Wi-Fi came back by a manual join after 2.5 s. The rows patch it for the
    // other finished cases.
    const Json finishedBase = Json::parse(R"({"state":"finished","fileId":"f1","elapsedSec":60,"durationSec":60,
        "wifiRestored":true,"wifiRejoinAutomatic":false,"joinedSSID":"Office","wifiRejoinSec":2.5})");
    struct Row {
        // The fields are the expected button title and flag, progress bar bounds, status line, and
        // whether the file button and the two recovery buttons show.
        const char* name;
        Json status;
        bool helper;
        std::string title;
        bool enabled;
        double max, value;
        std::string line;
        bool finder, recovery;
    };
    // merge_patch follows JSON Merge Patch, so a null value in the patch deletes that key instead
    // of storing null.
    auto with = [](Json j, const Json& patch) {
        j.merge_patch(patch);
        return j;
    };
    // Worked numbers: a rejoin time of 2.5 s reads "in 3 s", and 7.4 s reads "in 7 s". An
    // automatic rejoin says "rejoined", a manual one "connected to". When durationSec is absent
    // the bar's maximum is 30, the default duration. A recording missing channel and width leaves
    // them blank in the line. A state the model doesn't know keeps "before" and shows Start.
    const Row rows[] = {
        {"no state", Json::object(), true, "Start", true, 30, 0, "before", false, false},
        {"idle", {{"state", "idle"}, {"durationSec", 60}}, true, "Start", true, 60, 0, "before", false, false},
        {"awaiting", {{"state", "awaitingConfirmation"}}, true, "Start", false, 30, 0, "before", false, false},
        {"starting", {{"state", "starting"}, {"durationSec", 10}}, true, "Stop", true, 10, 0, "Setting up\u2026",
         false, false},
        {"recording", {{"state", "recording"}, {"elapsedSec", 12}, {"durationSec", 60}, {"channel", 36}, {"widthMhz", 80}},
         true, "Stop", true, 60, 12, "Recording on channel 36 (80 MHz)\u2026 12 s of 60 s", false, false},
        {"recording, helper gone", {{"state", "recording"}, {"elapsedSec", 12}, {"durationSec", 60}}, false, "Stop",
         false, 60, 12, "Recording on channel  ( MHz)\u2026 12 s of 60 s", false, false},
        {"restoring", {{"state", "restoring"}, {"fileId", "f1"}}, true, "Stop", false, 30, 0,
         "Reconnecting to Wi-Fi\u2026", false, false},
        {"finished, connected", finishedBase, true, "Start", true, 60, 60,
         "Recording finished. Wi-Fi connected to Office in 3 s.", true, false},
        {"finished, no rejoin time", with(finishedBase, {{"wifiRejoinSec", nullptr}}), true, "Start", true, 60, 60,
         "Recording finished. Wi-Fi connected to Office.", true, false},
        {"finished, automatic", with(finishedBase, {{"wifiRejoinAutomatic", true}, {"wifiRejoinSec", 7.4}}), true,
         "Start", true, 60, 60, "Recording finished. Wi-Fi rejoined Office in 7 s.", true, false},
        {"finished, not restored", {{"state", "finished"}, {"wifiRestored", false}}, true, "Start", true, 30, 0,
         "Wi-Fi didn't reconnect. Choose your network in the Wi-Fi menu.", false, true},
        {"finished, not restored, previous", {{"state", "finished"}, {"wifiRestored", false}, {"previousSSID", "Lab"}},
         true, "Start", true, 30, 0, "Wi-Fi didn't reconnect. Choose Lab in the Wi-Fi menu.", false, true},
        {"failed early", {{"state", "failed"}, {"error", "Turn Wi-Fi on first."}, {"wifiRestored", nullptr}}, true,
         "Start", true, 30, 0, "Turn Wi-Fi on first.", false, false},
        {"failed without error", {{"state", "failed"}, {"error", nullptr}, {"fileId", "f1"}, {"wifiRestored", false}},
         true, "Start", true, 30, 0, "Recording failed.", true, true},
        {"failed with empty error", {{"state", "failed"}, {"error", ""}}, true, "Start", true, 30, 0, "", false, false},
        {"declined", {{"state", "declined"}}, true, "Start", true, 30, 0, "Recording declined.", false, false},
        {"unknown state", {{"state", "dreaming"}}, true, "Start", true, 30, 0, "before", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        World w;
        // Only f1 resolves. The file button is expected exactly in the rows that carry fileId f1:
        // the finished base and "failed without error".
        w.files["f1"] = "/home/u/Documents/Ferrowave Captures/a.pcap";
        w.helper = r.helper;
        const std::string state = r.status.value("state", "idle");
        // Busy is derived from the state so the probe agrees with what the update claims is
        // running.
        w.busy = state == "starting" || state == "recording" || state == "restoring";
        w.model.loadChoices(radio(kDualBand));
        // A marker text, so rows whose line stays "before" show states that leave the status
        // untouched.
        w.model.status = "before";
        w.model.update(r.status);
        // Without a "state" key the model is expected to record "idle".
        EXPECT_EQ(w.model.captureState, r.status.is_object() && r.status.contains("state") ? state : "idle");
        EXPECT_EQ(w.model.startStop.title, r.title);
        EXPECT_EQ(w.model.startStop.enabled, r.enabled);
        EXPECT_EQ(w.model.progressMax, r.max);
        EXPECT_EQ(w.model.progressValue, r.value);
        EXPECT_EQ(w.model.status, r.line);
        EXPECT_EQ(w.model.finderButton.visible, r.finder);
        // Reconnect and Settings show together, in exactly the rows where wifiRestored is false. A
        // null wifiRestored, as in "failed early", shows neither.
        EXPECT_EQ(w.model.reconnectButton.visible, r.recovery);
        EXPECT_EQ(w.model.settingsButton.visible, r.recovery);
        EXPECT_EQ(w.model.reconnectButton.title, "Reconnect Wi-Fi");
    }
}

TEST(RecordingWindowModel, ANewRecordingClearsTheLastSummaryFileAndShowAll) {
    World w;
    w.files["f1"] = "/captures/a.pcap";
    Json groups = Json::array();
    // Nine groups, one more than the eight the summary lists before a Show all is needed.
    for (int i = 0; i < 9; ++i) groups.push_back({{"ssid", "net" + std::to_string(i)}, {"bssids", Json::array()}});
    w.model.update({{"state", "finished"}, {"fileId", "f1"}, {"summary", {{"frames", 3}, {"networkGroups", groups}}}});
    // Expanding the list here lets the test check later that a new recording folds it back.
    w.model.toggleAllNetworks();
    EXPECT_EQ(w.model.currentFile, "/captures/a.pcap");
    // Later updates without a summary keep it (a reconnect's restoring).
    w.model.update({{"state", "restoring"}});
    // "Frames: 3" is exactly nine characters, so this checks that the summary's first line
    // survived the restoring update.
    EXPECT_EQ(w.model.result.substr(0, 9), "Frames: 3");
    EXPECT_TRUE(w.model.showsAllNetworks);
    // Busy is set first so the starting update is read while the radio is held, as in a real
    // start.
    w.busy = true;
    w.model.update({{"state", "starting"}});
    EXPECT_EQ(w.model.result, "");
    EXPECT_FALSE(w.model.latestSummary);
    EXPECT_FALSE(w.model.showAllButton.visible);
    EXPECT_FALSE(w.model.showsAllNetworks);
    // A new recording drops the summary, the expanded list, its button and the resolved file path
    // together.
    EXPECT_FALSE(w.model.currentFile);
}

TEST(RecordingWindowModel, ConfirmationText) {
    // Traced: origin, channel 36, band "5", width 80 and 60 s fill one sentence, always ending
    // with the disconnect warning.
    EXPECT_EQ(RecordingWindowModel::confirmationText("https://app.example", CaptureRequest{"5", 36, 80, 60}),
              "https://app.example wants to record Wi-Fi on channel 36 (5 GHz, 80 MHz) for 60 s. Wi-Fi disconnects "
              "while recording.");
    EXPECT_EQ(RecordingWindowModel::confirmationText("O", CaptureRequest{"2.4", 6, 20, 10}),
              "O wants to record Wi-Fi on channel 6 (2.4 GHz, 20 MHz) for 10 s. Wi-Fi disconnects while recording.");
}

TEST(RecordingWindowModel, SummaryText) {
    // Full input: frame types, signal with count, a noise median, and one named group plus one
    // with an empty SSID and null readings.
    const Json example = Json::parse(R"({"frames":1200,"frameTypes":{"management":900,"control":200,"data":100},
      "signalDbm":{"count":1100,"min":-80,"median":-60,"max":-40},"noiseDbm":{"count":5,"median":-92},
      "truncated":false,"networkGroups":[
        {"ssid":"Office","bssids":[{"ssid":"Office","bssid":"aa:bb:cc:00:00:01","beacons":310,"maxSignalDbm":-41,
          "channel":36,"vendor":null}]},
        {"ssid":"","bssids":[{"ssid":"","bssid":"aa:bb:cc:00:00:02","beacons":4,"maxSignalDbm":null,"channel":null,
          "vendor":null}]}]})");
    struct Row {
        const char* name;
        Json summary;
        std::optional<std::string> text;
    };
    // Missing or non-integer frames yield no text at all. A missing or null signal median gives
    // "no valid readings". A missing count reads 0. A missing frame type reads 0. An empty SSID
    // reads "Hidden network", and null signal, channel or vendor get fixed words. A group without
    // a bssids array is rendered as one entry from its own fields, with "Unknown BSSID" when it
    // has no bssid.
    const Row rows[] = {
        {"the documented example", example,
         "Frames: 1200\nManagement: 900, control: 200, data: 100\n"
         "Signal: -80/-60/-40 dBm (min/median/max), 1100 frames with a reading\nMedian noise: -92 dBm\nOffice\n"
         "  aa:bb:cc:00:00:01: 310 beacons, best -41 dBm, channel 36, Unknown vendor\nHidden network\n"
         "  aa:bb:cc:00:00:02: 4 beacons, best no signal reading, channel unknown, Unknown vendor"},
        {"no frames", {{"frameTypes", {{"data", 1}}}}, std::nullopt},
        {"frames not an integer", {{"frames", "12"}}, std::nullopt},
        {"frames only", {{"frames", 0}}, "Frames: 0\nSignal: no valid readings"},
        {"null median", {{"frames", 5}, {"signalDbm", {{"min", -70}, {"median", nullptr}, {"max", -50}}}},
         "Frames: 5\nSignal: no valid readings"},
        {"no count, frame type missing", {{"frames", 5}, {"frameTypes", {{"management", 4}, {"data", 1}}},
          {"signalDbm", {{"min", -70}, {"median", -60}, {"max", -50}}}},
         "Frames: 5\nManagement: 4, control: 0, data: 1\nSignal: -70/-60/-50 dBm (min/median/max), 0 frames with a "
         "reading"},
        {"group without bssids", {{"frames", 1}, {"networkGroups", {{{"ssid", "Lab"}, {"beacons", 2}}, {{"ssid", "X"},
          {"bssid", "b"}, {"vendor", "Acme"}, {"channel", 6}, {"maxSignalDbm", -30}}}}},
         "Frames: 1\nSignal: no valid readings\nLab\n  Unknown BSSID: 2 beacons, best no signal reading, channel "
         "unknown, Unknown vendor\nX\n  b: 0 beacons, best -30 dBm, channel 6, Acme"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The second argument false asks for the shortened list. Nine or more groups never occur
        // in this table, so it has no visible effect here.
        EXPECT_EQ(RecordingWindowModel::summaryText(r.summary, false), r.text);
    }
}

TEST(RecordingWindowModel, SummaryGroupLimitAndShowAll) {
    auto summary = [](int groups) {
        Json g = Json::array();
        for (int i = 0; i < groups; ++i) g.push_back({{"ssid", "net" + std::to_string(i)}, {"bssids", Json::array()}});
        return Json{{"frames", 10}, {"networkGroups", g}};
    };
    // If the text has no newline, rfind returns npos and npos + 1 wraps to 0, so the whole text is
    // returned.
    auto lastLine = [](const std::string& text) { return text.substr(text.rfind('\n') + 1); };

    World w;
    w.model.update({{"state", "finished"}, {"summary", summary(9)}});
    // Of nine groups only net0 to net7 are listed, and the button offers all nine.
    EXPECT_EQ(lastLine(w.model.result), "net7");
    EXPECT_TRUE(w.model.showAllButton.visible);
    EXPECT_EQ(w.model.showAllButton.title, "Show all (9 networks)");
    // The toggle flips both the list and the button's title. Two toggles return to the start.
    w.model.toggleAllNetworks();
    EXPECT_EQ(lastLine(w.model.result), "net8");
    EXPECT_EQ(w.model.showAllButton.title, "Show fewer");
    w.model.toggleAllNetworks();
    EXPECT_EQ(lastLine(w.model.result), "net7");
    EXPECT_EQ(w.model.showAllButton.title, "Show all (9 networks)");

    World eight;
    // Eight groups fit, so the button stays hidden. Toggling still flips its title to "Show fewer"
    // while it stays hidden, and the list keeps its eight groups.
    eight.model.update({{"state", "finished"}, {"summary", summary(8)}});
    EXPECT_FALSE(eight.model.showAllButton.visible);
    eight.model.toggleAllNetworks();
    EXPECT_FALSE(eight.model.showAllButton.visible);
    EXPECT_EQ(eight.model.showAllButton.title, "Show fewer");
    EXPECT_EQ(lastLine(eight.model.result), "net7");

    // A summary without frames changes nothing shown.
    const std::string before = eight.model.result;
    // Without frames, summaryText gives nothing, and the result already shown is kept.
    eight.model.update({{"state", "finished"}, {"summary", {{"networkGroups", Json::array()}}}});
    EXPECT_EQ(eight.model.result, before);
}

TEST(RecordingWindowModel, WiFiSettingsProgramOfTheDesktop) {
    // A desktop name, the set of program paths that exist, and the command expected, or nullopt
    // when none fits.
    struct Row {
        const char* desktop;
        std::set<std::string> installed;
        std::optional<Strings> command;
    };
    const Row rows[] = {
        {"GNOME", {"/usr/bin/gnome-control-center", "/usr/bin/kcmshell6"}, Strings{"/usr/bin/gnome-control-center", "wifi"}},
        {"KDE", {"/usr/bin/gnome-control-center", "/usr/bin/kcmshell6"}, Strings{"/usr/bin/kcmshell6", "kcm_networkmanagement"}},
        {"KDE", {"/usr/bin/kcmshell5"}, Strings{"/usr/bin/kcmshell5", "kcm_networkmanagement"}},
        {"XFCE", {"/usr/bin/nm-connection-editor"}, Strings{"/usr/bin/nm-connection-editor"}},
        {"", {}, std::nullopt},
    };
    // The existence probe is a lambda over the row's set, so no real file system is consulted. The
    // desktop name labels any failure.
    for (const auto& r : rows)
        EXPECT_EQ(wifiSettingsCommand(r.desktop, [&](const std::string& p) { return r.installed.count(p) > 0; }),
                  r.command)
            << r.desktop;
}

}  // namespace
}  // namespace ferrowave::test
