/*
 * Turns radio capabilities, helper status and capture-status JSON into plain state for the
 * recording window's pickers, buttons, status line and summary text. loadChoices keeps only
 * combinations the capture core validates, fills the band picker and cascades through
 * updateChannels into updateWidths, so each picker holds what the one above allows; selections are
 * matched by item title. refreshHelper and update both write the status line and share
 * statusShowsSetup_ to decide whose text may be replaced. update stores the latest summary, which
 * renderSummary and toggleAllNetworks turn into text. wifiSettingsCommand picks the first
 * installed settings program in an order set by the desktop.
 */
#include "app/capture/RecordingWindowModel.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "app/capture/CaptureHelperSetup.h"

namespace ferrowave {

namespace {

// The decimal number a whole title holds; nothing for anything else.
std::optional<std::int64_t> decimal(const std::string& text) {
    // from_chars accepts a leading minus but no plus or spaces, and the end check rejects trailing
    // text: "149" gives 149, "20 MHz" gives nothing, so width titles are cut at the space before
    // parsing.
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Gives null for a non-object or an absent key, so the helpers below can probe nested values
// without checking types first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only an integer JSON value counts; a string or a number with a fraction reads as missing, so
// callers fall back to their defaults.
std::optional<std::int64_t> integer(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<std::string> text(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> boolean(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// A value of any kind as text: a text as itself, anything else as written in JSON.
std::string anyText(const Json& object, const char* key, const std::string& missing) {
    const Json* v = member(object, key);
    if (v == nullptr) return missing;
    return v->is_string() ? v->get<std::string>() : v->dump();
}

// The states in which the button reads Stop instead of Start.
bool isBusyState(const std::string& s) { return s == "starting" || s == "recording" || s == "restoring"; }

// Maps the radio's band code to the text used in choices and titles; any other code drops that
// channel in loadChoices.
std::optional<std::string> bandText(int band) {
    switch (band) {
        case 1: return "2.4";
        case 2: return "5";
        case 3: return "6";
        default: return std::nullopt;
    }
}

// Maps the radio's width code to MHz; an unknown code drops the channel, as for bands.
std::optional<std::int64_t> widthMhz(int width) {
    switch (width) {
        case 1: return 20;
        case 2: return 40;
        case 3: return 80;
        case 4: return 160;
        default: return std::nullopt;
    }
}

}  // namespace

// An out-of-range index, including the -1 for no selection, yields nothing.
std::optional<std::string> PickerState::selectedTitle() const {
    if (selected < 0 || selected >= static_cast<int>(items.size())) return std::nullopt;
    return items[static_cast<std::size_t>(selected)];
}

// The first item with an equal title wins; on a miss the old index stays, which callers rely on
// before falling back to index 0.
bool PickerState::select(const std::string& title) {
    auto it = std::find(items.begin(), items.end(), title);
    if (it == items.end()) return false;
    selected = static_cast<int>(it - items.begin());
    return true;
}

RecordingWindowModel::RecordingWindowModel(Context context) : context_(std::move(context)) {
    for (const auto& d : kRecordingDurations) duration.items.emplace_back(d.item);
    // Index 2 of kRecordingDurations is "30 s", the default recording length.
    duration.selected = 2;
}

void RecordingWindowModel::loadChoices(const std::optional<wifi::InterfaceState>& radio) {
    choices.clear();
    if (radio) {
        for (const wifi::Channel& c : radio->supportedChannels) {
            auto b = bandText(c.band);
            auto w = widthMhz(c.width);
            if (!b || !w) continue;
            // Every candidate is checked with a 30-second request, since the duration is not part
            // of a choice; combinations the core rejects never reach a picker.
            if (!CaptureCore::validate(CaptureRequest{*b, c.number, static_cast<int>(*w), 30})) continue;
            choices.push_back({*b, c.number, *w});
        }
    }
    band.items.clear();
    band.selected = -1;
    // The fixed list keeps band items in 2.4, 5, 6 order whatever order the radio lists channels
    // in, and lists only bands with at least one choice.
    for (const char* b : {"2.4", "5", "6"}) {
        if (std::any_of(choices.begin(), choices.end(), [&](const ChannelChoice& c) { return c.band == b; }))
            band.items.push_back(std::string(b) + " GHz");
    }
    // Without a radio or a current channel the band falls back to "2.4"; if that band has no
    // items, the first item is taken, e.g. a radio on 6 GHz with no valid 6 GHz choices selects
    // the first listed band.
    const std::optional<wifi::Channel> current = radio ? radio->channel : std::nullopt;
    std::string currentBand = "2.4";
    if (current && current->band == 2) currentBand = "5";
    if (current && current->band == 3) currentBand = "6";
    if (!band.select(currentBand + " GHz") && !band.items.empty()) band.selected = 0;
    // The current channel number is preferred; with none, channel 6 is tried, and updateChannels
    // falls back to the lowest channel when it is missing.
    updateChannels(current ? current->number : 6);
}

// Cuts the " GHz" suffix from the title; with no selection it returns "2.4", the same fallback
// loadChoices uses.
std::string RecordingWindowModel::selectedBand() const {
    auto t = band.selectedTitle();
    if (!t) return "2.4";
    return t->substr(0, t->find(' '));
}

// An out-of-range selection falls back to the first entry, 10 seconds.
int RecordingWindowModel::selectedDuration() const {
    if (duration.selected < 0 || duration.selected >= static_cast<int>(std::size(kRecordingDurations)))
        return kRecordingDurations[0].seconds;
    return kRecordingDurations[duration.selected].seconds;
}

// The std::set drops channels listed once per width and sorts them numerically, so "36" precedes
// "149", which sorting the titles as text would not do.
void RecordingWindowModel::updateChannels(std::optional<std::int64_t> preferred) {
    const std::string b = selectedBand();
    std::set<std::int64_t> numbers;
    for (const auto& c : choices)
        if (c.band == b) numbers.insert(c.channel);
    channel.items.clear();
    channel.selected = -1;
    for (auto n : numbers) channel.items.push_back(std::to_string(n));
    if (preferred) channel.select(std::to_string(*preferred));
    if (channel.selected < 0 && !channel.items.empty()) channel.selected = 0;
    // Widths always follow, so the width picker never shows another channel's widths.
    updateWidths();
}

void RecordingWindowModel::updateWidths() {
    const std::string b = selectedBand();
    auto title = channel.selectedTitle();
    // With no channel selected or an unparsable title, channel 0 is looked for.
    const std::int64_t number = title ? decimal(*title).value_or(0) : 0;
    std::set<std::int64_t> widths;
    for (const auto& c : choices)
        if (c.band == b && c.channel == number) widths.insert(c.width);
    width.items.clear();
    width.selected = -1;
    for (auto w : widths) width.items.push_back(std::to_string(w) + " MHz");
    // 20 MHz is preferred; otherwise the smallest width wins, since the set is ascending: a
    // channel offering only 40 and 80 selects "40 MHz".
    if (!width.select("20 MHz") && !width.items.empty()) width.selected = 0;
}

void RecordingWindowModel::bandChanged() {
    // Switching to 2.4 GHz prefers channel 6; the other bands get their lowest channel.
    updateChannels(selectedBand() == "2.4" ? std::optional<std::int64_t>(6) : std::nullopt);
}

bool RecordingWindowModel::startAllowed(bool ready) const {
    return ready && context_.wifiOn() && !choices.empty();
}

void RecordingWindowModel::refreshStartButton() {
    // While a recording holds the radio the status display owns the button.
    if (context_.radioBusy()) return;
    // The button stays disabled while the user is asked to confirm or Wi-Fi is being restored.
    startStop.enabled = captureState != "awaitingConfirmation" && captureState != "restoring" &&
                        startAllowed(context_.helperReady());
}

void RecordingWindowModel::refreshHelper(const HelperLine& line) {
    // Clears the set-up text and recomputes buttons from the helper line; the start button is set
    // from line.ready but then recomputed by refreshStartButton from the context, so that earlier
    // value stands only while the radio is busy.
    setupText.clear();
    setupVisible = false;
    setupButton.visible = !line.ready && line.setUp != HelperLine::SetUp::hidden;
    // While pkexec asks for the password a second click would start a second prompt.
    setupButton.enabled = line.setUp == HelperLine::SetUp::offered;
    removeButton.visible = !line.ready && line.removable;
    startStop.enabled = startAllowed(line.ready);
    // Priority: a helper not ready or carrying a notice shows its own text, then Wi-Fi being off,
    // and only then is a leftover set-up text replaced by the ready text.
    if (!line.ready || line.notice) {
        status = line.text;
        statusShowsSetup_ = true;
    } else if (!context_.wifiOn()) {
        status = "Turn Wi-Fi on first.";
        statusShowsSetup_ = true;
    } else if (statusShowsSetup_) {
        // Enabled meanwhile (Set Up, or an administrator by hand): the set-up text or error that
        // was shown is over. A recording's own texts stay.
        status = CaptureHelperSetup::readyText;
    }
    refreshStartButton();
}

// Parses the picker titles back to numbers: "80 MHz" is cut to "80" and gives 80; any missing
// selection or failed parse yields nothing.
std::optional<CaptureRequest> RecordingWindowModel::startRequest() const {
    auto channelTitle = channel.selectedTitle();
    if (!channelTitle) return std::nullopt;
    auto number = decimal(*channelTitle);
    if (!number) return std::nullopt;
    auto widthTitle = width.selectedTitle();
    if (!widthTitle) return std::nullopt;
    auto mhz = decimal(widthTitle->substr(0, widthTitle->find(' ')));
    if (!mhz) return std::nullopt;
    return CaptureRequest{selectedBand(), static_cast<int>(*number), static_cast<int>(*mhz), selectedDuration()};
}

std::string RecordingWindowModel::confirmationText(const std::string& origin, const CaptureRequest& r) {
    // For example origin "X", channel 36, band "5", 80 MHz and 30 s read "X wants to record Wi-Fi
    // on channel 36 (5 GHz, 80 MHz) for 30 s. …".
    return origin + " wants to record Wi-Fi on channel " + std::to_string(r.channel) + " (" + r.band + " GHz, " +
           std::to_string(r.widthMhz) + " MHz) for " + std::to_string(r.durationSec) +
           " s. Wi-Fi disconnects while recording.";
}

// A missing or unknown state, idle included, returns `current` unchanged. For a recording with
// channel 36, widthMhz 80, elapsedSec 5 and no durationSec the line is "Recording on channel 36
// (80 MHz)… 5 s of 30 s".
std::string RecordingWindowModel::statusLine(const Json& s, const std::string& current) {
    const std::string state = text(s, "state").value_or("idle");
    const std::int64_t elapsed = integer(s, "elapsedSec").value_or(0);
    const std::int64_t duration = integer(s, "durationSec").value_or(30);
    if (state == "starting") return "Setting up\u2026";
    if (state == "recording")
        return "Recording on channel " + anyText(s, "channel", "") + " (" + anyText(s, "widthMhz", "") + " MHz)\u2026 " +
               std::to_string(elapsed) + " s of " + std::to_string(duration) + " s";
    if (state == "restoring") return "Reconnecting to Wi-Fi\u2026";
    if (state == "declined") return "Recording declined.";
    if (state == "failed") return text(s, "error").value_or("Recording failed.");
    if (state == "finished") {
        // Comparing the optional with true means a missing or non-boolean wifiRestored counts as
        // not restored and gives the reconnect advice.
        if (boolean(s, "wifiRestored") == true) {
            const std::string name = text(s, "joinedSSID").value_or("your network");
            std::string rejoin;
            // Any number is rounded to whole seconds: 4.6 gives " in 5 s"; a missing value leaves
            // no time in the text.
            if (const Json* sec = member(s, "wifiRejoinSec"); sec != nullptr && sec->is_number())
                rejoin = " in " + std::to_string(static_cast<std::int64_t>(std::round(sec->get<double>()))) + " s";
            if (boolean(s, "wifiRejoinAutomatic") == true) return "Recording finished. Wi-Fi rejoined " + name + rejoin + ".";
            return "Recording finished. Wi-Fi connected to " + name + rejoin + ".";
        }
        return "Wi-Fi didn't reconnect. Choose " + text(s, "previousSSID").value_or("your network") +
               " in the Wi-Fi menu.";
    }
    return current;
}

void RecordingWindowModel::update(const Json& s) {
    // captureState is set first because refreshStartButton at the end reads it; that call
    // recomputes the button's enabled state unless the radio is busy.
    captureState = text(s, "state").value_or("idle");
    const bool busy = isBusyState(captureState);
    startStop.title = busy ? "Stop" : "Start";
    startStop.enabled =
        captureState != "awaitingConfirmation" && captureState != "restoring" && context_.helperReady();
    progressMax = static_cast<double>(integer(s, "durationSec").value_or(30));
    progressValue = static_cast<double>(integer(s, "elapsedSec").value_or(0));
    status = statusLine(s, status);
    // Every state but the idle and asking ones writes a line of its own.
    if (captureState != "idle" && captureState != "awaitingConfirmation") statusShowsSetup_ = false;

    // The file is kept across statuses without a fileId and is dropped only when a new recording
    // starts without a summary.
    if (auto id = text(s, "fileId")) currentFile = context_.fileForID(*id);
    const bool ended = captureState == "finished" || captureState == "failed";
    finderButton.visible = currentFile.has_value() && ended;
    // Reconnect and settings buttons appear only when wifiRestored is explicitly false, not when
    // it is missing.
    const bool offer = ended && boolean(s, "wifiRestored") == false;
    reconnectButton.visible = offer;
    reconnectButton.title = "Reconnect Wi-Fi";
    settingsButton.visible = offer;

    // A starting or recording status without a summary clears the previous result, so an old
    // summary is not shown during a new recording.
    if (const Json* summary = member(s, "summary"); summary != nullptr && summary->is_object()) {
        latestSummary = *summary;
        renderSummary();
    } else if (captureState == "starting" || captureState == "recording") {
        latestSummary.reset();
        result.clear();
        showAllButton.visible = false;
        showsAllNetworks = false;
        currentFile.reset();
    }
    refreshStartButton();
}

std::optional<std::string> RecordingWindowModel::summaryText(const Json& summary, bool showAll) {
    auto frames = integer(summary, "frames");
    // Without an integer frame count there is no summary at all, and renderSummary leaves the
    // previous result in place.
    if (!frames) return std::nullopt;
    std::vector<std::string> lines{"Frames: " + std::to_string(*frames)};
    // The frame-type line appears only when every value in frameTypes is an integer; absent kinds
    // then read as 0.
    if (const Json* types = member(summary, "frameTypes"); types != nullptr && types->is_object() &&
        std::all_of(types->begin(), types->end(), [](const Json& v) { return v.is_number_integer(); })) {
        lines.push_back("Management: " + std::to_string(integer(*types, "management").value_or(0)) +
                        ", control: " + std::to_string(integer(*types, "control").value_or(0)) +
                        ", data: " + std::to_string(integer(*types, "data").value_or(0)));
    }
    const Json* signal = member(summary, "signalDbm");
    auto sMin = signal ? integer(*signal, "min") : std::nullopt;
    auto sMedian = signal ? integer(*signal, "median") : std::nullopt;
    auto sMax = signal ? integer(*signal, "max") : std::nullopt;
    // All three of min, median and max must be integers; otherwise the line says there are no
    // valid readings.
    if (sMin && sMedian && sMax)
        lines.push_back("Signal: " + std::to_string(*sMin) + "/" + std::to_string(*sMedian) + "/" +
                        std::to_string(*sMax) + " dBm (min/median/max), " + anyText(*signal, "count", "0") +
                        " frames with a reading");
    else
        lines.push_back("Signal: no valid readings");
    if (const Json* noise = member(summary, "noiseDbm"))
        if (auto median = integer(*noise, "median")) lines.push_back("Median noise: " + std::to_string(*median) + " dBm");

    std::vector<const Json*> groups;
    if (const Json* g = member(summary, "networkGroups"); g != nullptr && g->is_array())
        for (const Json& group : *g)
            if (group.is_object()) groups.push_back(&group);
    // With 12 object groups and showAll false, only the first 8 are listed.
    const std::size_t limit = showAll ? groups.size() : std::min<std::size_t>(groups.size(), groupLimit);
    for (std::size_t i = 0; i < limit; ++i) {
        const Json& group = *groups[i];
        const std::string ssid = text(group, "ssid").value_or("");
        lines.push_back(ssid.empty() ? "Hidden network" : ssid);
        std::vector<const Json*> points;
        if (const Json* b = member(group, "bssids"); b != nullptr && b->is_array()) {
            for (const Json& p : *b)
                if (p.is_object()) points.push_back(&p);
        } else {
            points.push_back(&group);
        }
        for (const Json* p : points) {
            auto best = integer(*p, "maxSignalDbm");
            auto ch = integer(*p, "channel");
            lines.push_back("  " + anyText(*p, "bssid", "Unknown BSSID") + ": " + anyText(*p, "beacons", "0") +
                            " beacons, best " + (best ? std::to_string(*best) + " dBm" : "no signal reading") + ", " +
                            (ch ? "channel " + std::to_string(*ch) : "channel unknown") + ", " +
                            text(*p, "vendor").value_or("Unknown vendor"));
        }
    }
    std::string out;
    // Lines are joined with newlines between them and none at the end.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

void RecordingWindowModel::renderSummary() {
    if (!latestSummary) return;
    auto body = summaryText(*latestSummary, showsAllNetworks);
    if (!body) return;
    std::size_t groups = 0;
    if (const Json* g = member(*latestSummary, "networkGroups"); g != nullptr && g->is_array())
        groups = static_cast<std::size_t>(std::count_if(g->begin(), g->end(), [](const Json& v) { return v.is_object(); }));
    showAllButton.visible = groups > static_cast<std::size_t>(groupLimit);
    showAllButton.title = showsAllNetworks ? "Show fewer" : "Show all (" + std::to_string(groups) + " networks)";
    result = *body;
}

void RecordingWindowModel::toggleAllNetworks() {
    // The flag flips even with no summary; renderSummary then returns without changing the text.
    showsAllNetworks = !showsAllNetworks;
    renderSummary();
}

std::optional<std::vector<std::string>> wifiSettingsCommand(const std::string& desktop,
                                                           const std::function<bool(const std::string&)>& present) {
    const std::vector<std::vector<std::string>> gnome = {{"/usr/bin/gnome-control-center", "wifi"}};
    const std::vector<std::vector<std::string>> kde = {{"/usr/bin/kcmshell6", "kcm_networkmanagement"},
                                                        {"/usr/bin/kcmshell5", "kcm_networkmanagement"},
                                                        {"/usr/bin/systemsettings", "kcm_networkmanagement"}};
    const std::vector<std::vector<std::string>> other = {{"/usr/bin/nm-connection-editor"}};
    std::vector<std::vector<std::string>> order;
    // Any "KDE" in the variable, e.g. "ubuntu:KDE", puts the KDE programs first; otherwise GNOME's
    // comes first, with the connection editor last either way.
    const bool isKDE = desktop.find("KDE") != std::string::npos;
    for (const auto* list : isKDE ? std::vector{&kde, &gnome, &other} : std::vector{&gnome, &kde, &other})
        order.insert(order.end(), list->begin(), list->end());
    for (const auto& command : order)
        if (present(command.front())) return command;
    return std::nullopt;
}

std::optional<std::vector<std::string>> installedWiFiSettingsCommand() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable gives an empty desktop and so the GNOME-first order; access with X_OK
    // checks that the path is executable.
    return wifiSettingsCommand(desktop ? desktop : "",
                               [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
}

}  // namespace ferrowave
