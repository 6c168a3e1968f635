/*
 * Carries out the agent's commands: `runCommandLine` picks pair, run, status or selftest by the
 * first argument and builds the engine only for commands that use it. `run` takes the run lock,
 * loads the queue and config, keeps a copy of a damaged queue file, fetches targets, measures,
 * queues the new sample, drains the queue to the service, saves upload times and then the queue,
 * and picks an outcome. Every path of `run` past the lock ends in `finishRun`, which reads
 * `runBegan_` set earlier in the same run. Per-URL results pass through the local store, where
 * `status` later reads them. Every text from outside goes through `terminalText` before it is
 * printed.
 */
#include "agent/SensorEngine.h"

#include <algorithm>
#include <system_error>

#include "agent/Measurement.h"
#include "agent/UploadQueue.h"
#include "common/HeaderValue.h"
#include "common/Utf8.h"
#include "platform/paths/Paths.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/PingOutput.h"

namespace ferrowave::agent {

namespace {

// The per-URL results go through the store, so the measurement and `status` meet in one file.
class StoreResults final : public HTTPStatusSaving {
public:
    explicit StoreResults(const LocalStore& store) : store_(store) {}
    // Only a reference to the store is held, so this object must not outlive the store it was
    // built on; `makeMeasurement` keeps it for one call.
    void saveHTTPStatus(const std::map<std::string, std::string>& results) override { store_.saveHTTPStatus(results); }

private:
    const LocalStore& store_;
};

// Any stop text that matches none of the three known stops, including new ones, is reported as
// "offline".
const char* outcomeOfStop(const std::string& stop) {
    if (stop == kStopTokenRejected) return "token_rejected";
    if (stop == kStopForbidden) return "forbidden";
    if (stop == kStopRateLimited) return "rate_limited";
    return "offline";
}

// Each outcome `run` reports is set here, so the word and its message always change together.
void setOutcome(ReadingStatus& status, const char* word, const std::string& message) {
    status.lastOutcome = word;
    status.message = message;
}

// A save of the run that failed, told with the file it was for.
class WriteFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class Save>
void saving(const std::filesystem::path& file, Save&& save) {
    try {
        save();
    } catch (const std::exception& e) {
        throw WriteFailure("could not write " + file.string() + " (" + e.what() + ")");
    }
}

}  // namespace

// Bytes are walked one character at a time; a byte that starts no valid character is escaped alone
// and the walk resumes at the very next byte, so valid text after a broken sequence still prints
// as it is.
std::string terminalText(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](std::string_view bytes) {
        for (char b : bytes) {
            const auto u = static_cast<unsigned char>(b);
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) escape(text.substr(i, 1));
            else if (c == '\\') out += "\\\\";
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte gives the expected length: 0xF0 and above 4, 0xE0 and above 3, 0xC0 and
        // above 2; a continuation byte (0x80 to 0xBF) gives 1 and is escaped below.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::string_view character = text.substr(i, length);
        // A sequence cut off by the end of the text is shorter than its length: text ending in
        // 0xE2 0x82 gives size 2 < 3, so 0xE2 is escaped and 0x82 is escaped on the next pass.
        if (length == 1 || character.size() < length || !isValidUtf8(character)) {
            escape(text.substr(i, 1));  // a byte that starts no character
            ++i;
            continue;
        }
        // The C1 controls (U+0080 to U+009F), which terminals obey as they do ESC.
        if (c == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) escape(character);
        else out += character;
        i += length;
    }
    return out;
}

SensorEngine::SensorEngine(std::unique_ptr<WiFiReadingProvider> wifi, std::unique_ptr<Probing> probe,
                           std::unique_ptr<APIClient> api, LocalStore store, std::vector<std::string> internetTargets,
                           std::ostream& out)
    : wifi_(std::move(wifi)),
      probe_(std::move(probe)),
      api_(std::move(api)),
      store_(std::move(store)),
      internetTargets_(std::move(internetTargets)),
      out_(out),
      logFolder_(paths::logsDir()) {}

std::optional<std::string> wifiGateway(const std::optional<GatewayRoute>& route, const WiFiReading& reading) {
    if (!route || route->interface != reading.interfaceName) return std::nullopt;
    return route->gateway;
}

// The base is checked before the Wi-Fi is read or anything is sent; the gateway is asked for only
// while associated.
void SensorEngine::pair(const std::string& code) {
    const auto config = store_.loadConfig();
    std::optional<std::string> base;
    if (config) base = validBase(config->apiBase);
    if (!base) throw UserError("Set an HTTPS api_base in the local config first.");

    const WiFiReading reading = wifi_->read();
    std::optional<std::string> gateway;
    if (reading.associated) gateway = wifiGateway(probe_->gatewayRoute(), reading);
    const PairDevice device = makePairDevice(makeSensorStatus(reading, gateway, std::nullopt));

    const auto answer = api_->pair(*base, code, device);
    std::optional<std::string> origin;
    // A missing answer, ok false, an unusable token or an ingest URL with no origin all end in the
    // same "Pairing failed." and store nothing.
    if (answer && answer->ok && usableToken(answer->token)) origin = originOfIngest(answer->ingest_url);
    if (!origin) throw UserError("Pairing failed.");
    store_.pairConfig(*origin, answer->token);
    // The name comes from the service, so it is printed through terminalText.
    out_ << "Paired sensor " << terminalText(answer->name) << "." << std::endl;
}

Pending SensorEngine::makeMeasurement(const std::vector<Target>& targets, bool runSpeed, std::int64_t now) {
    StoreResults results(store_);
    // The measurement writes its per-URL results through `results` into the store, where `status`
    // reads them back.
    return agent::makeMeasurement(MeasurementParts{*wifi_, *probe_, results, internetTargets_}, targets, runSpeed, now);
}

void SensorEngine::finishRun(ReadingStatus& status, const std::optional<std::filesystem::path>& logURL) {
    // The end counted from the run's own start on the monotonic clock: the same time line as
    // "lastRunAt", whatever the wall clock did meanwhile.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - runBegan_);
    // The clamp keeps the end at or after the start; e.g. lastRunAt 1 000 000 and 2 500 ms elapsed
    // give 1 002 500. Failures of the save or the log append below leave this method and `run`.
    status.lastRunEndedAt = status.lastRunAt + std::max<std::int64_t>(0, took.count());
    store_.saveRunStatus(status);
    SensorLog(logURL.value_or(SensorLog::defaultURL())).append(status);
    out_ << status.message << std::endl;
}

std::optional<ReadingStatus> SensorEngine::run(std::int64_t now, const std::optional<std::filesystem::path>& logURL) {
    // The lock lives until `run` returns; when another run holds it, nothing is written and no
    // status is returned.
    auto lock = RunLock::take(store_.directory());
    if (!lock) {
        out_ << kMsgBusy << std::endl;
        return std::nullopt;
    }
    runBegan_ = std::chrono::steady_clock::now();

    store_.removeStaleTemporaries();

    ReadingStatus status;
    status.agentVersion = std::string(sensor::AgentVersion::agentVersion);
    status.lastRunAt = now;
    // Carried over so a run that uploads nothing keeps the time of the last upload.
    if (auto previous = store_.readRunStatus()) status.lastUploadAt = previous->lastUploadAt;
    // Read once: nothing but a run changes the queue, and this run holds the lock.
    const SensorLog log(logURL.value_or(SensorLog::defaultURL()));
    auto note = [&](const std::string& text) {
        try {
            log.note(now, text);
        } catch (...) {
            // The trace is a courtesy; the run and its own log line go on without it.
        }
    };
    std::optional<LocalStore::QueueDamage> damage;
    std::size_t unreadable = 0;
    // Dropped elements and a damaged end are reported through the callbacks; they are acted on
    // only once the sensor is known to be paired.
    std::vector<QueuedSample> queue = store_.loadQueue([&](std::size_t dropped) { unreadable = dropped; },
                                                       [&](const LocalStore::QueueDamage& d) { damage = d; });
    // Set now so that a not-paired or failing run still reports how many samples are queued.
    status.pending = static_cast<std::int64_t>(queue.size());
    status.networkNameAvailable = false;

    try {
        const auto config = store_.loadConfig();
        std::optional<std::string> base;
        if (config) base = validBase(config->apiBase);
        // A token that cannot go into a header field unchanged is as good as none.
        if (!base || !config->token || !usableToken(*config->token)) {
            setOutcome(status, "not_paired", kMsgNotPaired);
            finishRun(status, logURL);
            return status;
        }
        const std::string& token = *config->token;

        // Before anything is sent or saved: the file as it was stays beside the queue, so that
        // what could not be read - a damaged end or an element anywhere - is still there to be
        // looked at after the queue is written anew.
        if (damage || unreadable > 0) {
            std::filesystem::path kept;
            // A failure to keep the copy stops the run as a storage error before anything is sent
            // or the queue is rewritten.
            saving(store_.directory() / ("queue.json.damaged-" + std::to_string(now)),
                   [&] { kept = store_.keepDamagedQueue(now); });
            // E.g. damage at byte 120 of 1 byte and 2 unreadable elements give "queue.json is
            // damaged from byte 120 on: 1 byte left out, the samples before kept; 2 elements that
            // could not be read were left out".
            std::string what;
            if (damage)
                what = "queue.json is damaged from byte " + std::to_string(damage->at) + " on: " +
                       std::to_string(damage->bytes) + (damage->bytes == 1 ? " byte" : " bytes") +
                       " left out, the samples before kept";
            if (unreadable > 0)
                what += (what.empty() ? "queue.json: " : "; ") + std::to_string(unreadable) +
                        (unreadable == 1 ? " element that could not be read was" : " elements that could not be read were") +
                        " left out" + (damage ? "" : ", the others stay queued");
            note(what + "; the file as it was is kept as " + kept.filename().string());
        }

        // Failing to get targets leaves the list empty and the run goes on.
        const auto targets = api_->targets(*base, token, logFolder_, store_.statusURL()).value_or(std::vector<Target>{});
        // E.g. with lastSpeedAt 0, a now of 7 200 000 runs the test and 7 199 999 does not; with
        // no time recorded, the test always runs.
        const bool runSpeed = !config->lastSpeedAt || now - *config->lastSpeedAt >= kSpeedIntervalMs;

        const Pending pending = makeMeasurement(targets, runSpeed, now);
        // A probe refused by the system leaves its member out of the sample like a lost answer
        // would; the log says which it was, since the run itself may still end "uploaded".
        for (const auto& refused : probe_->takeRefusals()) note(refused);
        status.networkNameAvailable = pending.status.network_name.has_value();
        status.associated = pending.sample.associated;
        // The time is saved only when a speed result arrived, so a test that gave none is tried
        // again on the next run.
        if (pending.sample.speed) {
            LocalConfig speedAt;
            speedAt.lastSpeedAt = now;
            saving(store_.configURL(), [&] { store_.saveConfig(speedAt); });
        }

        std::vector<std::int64_t> recent = store_.readUploadTimes();
        insertUnique(pending, queue, now);
        bool uploaded = false;
        // The callback marks the run as uploaded and stamps lastUploadAt with this run's time.
        const auto stop = drain(queue, recent, *api_, *base, token, now, [&] {
            uploaded = true;
            status.lastUploadAt = now;
        });
        // The upload times first: they are a few bytes where the queue may be megabytes, and if
        // the queue cannot be saved, the samples it still holds are sent again by a later run -
        // which must then know how many attempts this minute has already seen.
        saving(store_.uploadTimesURL(), [&] { store_.saveUploadTimes(recent); });
        saving(store_.queueURL(), [&] { store_.storeQueue(queue); });
        status.pending = static_cast<std::int64_t>(queue.size());

        // A stop wins; otherwise a non-empty queue is "queued", an empty queue after an upload is
        // "uploaded", and an empty queue with no upload counts as rejected.
        if (stop) setOutcome(status, outcomeOfStop(*stop), *stop);
        else if (!queue.empty()) setOutcome(status, "queued", kMsgQueued);
        else if (uploaded) setOutcome(status, "uploaded", kMsgUploaded);
        else setOutcome(status, "error", kMsgRejected);
    } catch (const WriteFailure& e) {
        setOutcome(status, "error", kMsgStorage);
        note(e.what());
    } catch (const std::exception&) {
        setOutcome(status, "error", kMsgStorage);
    }
    finishRun(status, logURL);
    return status;
}

void SensorEngine::status() {
    const WiFiReading reading = wifi_->read();
    out_ << "Wi-Fi: " << (reading.associated ? "associated" : "not associated") << "\n";
    if (reading.interfaceName) out_ << "Interface: " << terminalText(*reading.interfaceName) << "\n";
    if (reading.ssid) out_ << "Network: " << terminalText(*reading.ssid) << "\n";
    if (reading.bssid) out_ << "BSSID: " << terminalText(*reading.bssid) << "\n";
    if (reading.rssi) out_ << "RSSI: " << *reading.rssi << " dBm\n";
    if (reading.noise) out_ << "Noise: " << *reading.noise << " dBm\n";
    if (reading.channel) out_ << "Channel: " << *reading.channel << "\n";
    if (reading.channelWidthMHz) out_ << "Channel width: " << *reading.channelWidthMHz << " MHz\n";
    if (reading.security) out_ << "Security: " << terminalText(*reading.security) << "\n";
    // Any route's gateway is printed here, without the interface match that `pair` applies.
    if (auto route = probe_->gatewayRoute()) out_ << "Gateway: " << terminalText(route->gateway) << "\n";
    for (const auto& [url, result] : store_.readHTTPStatus())
        out_ << "HTTP " << terminalText(url) << ": " << terminalText(result) << "\n";
    // Only the number of queued samples is shown; damage in the file is not reported here.
    out_ << "Pending samples: " << store_.loadQueue().size() << std::endl;
}

bool selfTestPasses() {
    if (!validBase("https://sensor.example.com")) return false;
    if (validBase("http://sensor.example.com")) return false;
    const auto ping = parsePing("1 packets transmitted, 1 packets received\n64 bytes time=1.5 ms", "test");
    return ping && ping->received == 1;
}

std::string describeError(const std::exception& error) {
    // A UserError is checked first, then a configuration failure; e.g. operation "open" with errno
    // 2 gives `ConfigFile.Failure.system(operation: "open", errno: 2)`. A kind outside the switch
    // falls through to what().
    if (auto* user = dynamic_cast<const UserError*>(&error)) return user->description();
    if (auto* config = dynamic_cast<const sensor::ConfigFile::Failure*>(&error)) {
        switch (config->kind()) {
            case sensor::ConfigFile::Failure::Kind::system:
                return "ConfigFile.Failure.system(operation: \"" + config->operation() +
                       "\", errno: " + std::to_string(config->errorNumber()) + ")";
            case sensor::ConfigFile::Failure::Kind::invalidObject: return "ConfigFile.Failure.invalidObject";
            case sensor::ConfigFile::Failure::Kind::unownedKey: return "ConfigFile.Failure.unownedKey";
        }
    }
    return error.what();
}

int runCommandLine(const std::vector<std::string>& arguments,
                   const std::function<std::unique_ptr<SensorEngine>()>& makeEngine, std::ostream& out,
                   std::ostream& err) {
    // No arguments, or an unknown word, ends in the usage text below with exit status 0.
    const std::string word = arguments.empty() ? std::string() : arguments.front();
    try {
        if (word == "pair") {
            if (arguments.size() != 2) throw UserError("Usage: vrn-tessaly-mac pair <code>");
            makeEngine()->pair(arguments[1]);
            return 0;
        }
        if (word == "run") {
            (void)makeEngine()->run(currentMillis());
            return 0;
        }
        if (word == "status") {
            makeEngine()->status();
            return 0;
        }
        if (word == "selftest") {
            if (!selfTestPasses()) throw UserError("Selftest failed.");
            out << "Selftest passed." << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        // Flushed first so that the normal output written before the failure appears ahead of the
        // error text.
        out.flush();
        err << describeError(e) << std::endl;
        return 1;
    }
    out << "Usage: vrn-tessaly-mac <pair CODE | run | status | selftest>\n"
        << "Create ~/.config/vrn-tessaly-mac/config.json with {\"apiBase\":\"https://your-api-origin\"} before pairing."
        << std::endl;
    return 0;
}

}  // namespace ferrowave::agent
