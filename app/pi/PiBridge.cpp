/*
 * Connects callers to the WLAN Pi and keeps track of its state (not plugged in, needs pairing,
 * connected, not responding) under one mutex. probe(), forward() and the pairing calls all update
 * that state through setConnection and setNotResponding. forward() tries each base in order, but
 * after a request may have reached the Pi it only moves on to the next base for idempotent
 * methods. Pairing either trades a six-digit code for a token or reuses a token found through SSH
 * credentials once /status accepts it; storePairing then saves the token and marks the Pi
 * connected. Failed automatic pairing is retried with exponential backoff.
 */
#include "app/pi/PiBridge.h"

#include <syslog.h>

#include <cmath>
#include <utility>

#include "app/pi/PiLink.h"
#include "app/pi/PiSettings.h"
#include "common/HeaderValue.h"

namespace ferrowave {

namespace {

constexpr const char* kNotPluggedIn = "WLAN Pi is not plugged in";
constexpr const char* kNotResponding = "WLAN Pi is not responding";
constexpr const char* kUnusableAnswer = "WLAN Pi's answer could not be read";
constexpr const char* kBusy = "WLAN Pi is busy with other calls; try again";
constexpr const char* kEnterCode = "Enter the 6 digit code shown on WLAN Pi";
constexpr const char* kSaveFailed = "Could not save WLAN Pi pairing";
constexpr const char* kNoToken = "WLAN Pi did not return a pairing token";
constexpr const char* kPairingFailed = "WLAN Pi pairing failed";
constexpr const char* kNeedsSSHPairing =
    "WLAN Pi needs pairing. Connect the Pi and complete walkora SSH setup on this computer, then try again.";
// A pairing answer is a small object; anything larger is not read as one.
constexpr std::size_t kMaxPairingAnswer = 64 * 1024;

// Only statuses 200 to 299 count as success.
bool success(int status) { return status >= 200 && status <= 299; }

// A call that may run twice without harm; only such a call is re-sent to the next base after
// the previous one may have received it (both bases are the same Pi).
bool idempotent(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool sixDigits(const std::string& code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

PiBridgeResponse errorAnswer(int status, const char* message) {
    return PiBridgeResponse::json(status, Json{{"error", message}});
}

// The token of a successful pairing answer: the first of "token", "bearer", "accessToken" that
// is present decides, and it must be a usable text.
std::optional<std::string> pairingToken(const std::string& body) {
    // Oversized bodies are refused before parsing.
    if (body.size() > kMaxPairingAnswer) return std::nullopt;
    const auto parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const char* key : {"token", "bearer", "accessToken"}) {
        const auto it = parsed->find(key);
        if (it == parsed->end()) continue;
        // If the first key present holds a non-string or an unusable token, the answer fails;
        // later keys are not tried.
        if (!it->is_string()) return std::nullopt;
        std::string token = it->get<std::string>();
        if (!usableToken(token)) return std::nullopt;
        return token;
    }
    return std::nullopt;
}

void systemLog(const std::string& text) { syslog(LOG_NOTICE, "%s", text.c_str()); }

}  // namespace

std::string PiStreamScrubber::push(std::string_view piece) {
    // With an empty secret, every piece passes through unchanged.
    if (secret_.empty()) return std::string(piece);
    carry_.append(piece);
    std::string out;
    std::size_t from = 0;
    // Each complete occurrence in the carried text is replaced. `from` marks how much has already
    // been emitted.
    for (std::size_t at = carry_.find(secret_); at != std::string::npos; at = carry_.find(secret_, from)) {
        out.append(carry_, from, at - from).append("[redacted]");
        from = at + secret_.size();
    }
    // An occurrence that begins in the last (secret length - 1) bytes may end in the next piece.
    const std::size_t keep = carry_.size() >= secret_.size() - 1 ? carry_.size() - (secret_.size() - 1) : 0;
    // Example with secret "abcd": carry "xxabc" has no match, so keep = 5 - 3 = 2. "xx" goes out
    // and "abc" is held back in case "d" arrives in the next piece.
    if (keep > from) {
        out.append(carry_, from, keep - from);
        from = keep;
    }
    // The carry now holds only the held-back tail.
    carry_.erase(0, from);
    return out;
}

// The tail cannot hold a whole secret, because every complete one was already replaced, so it is
// emitted as it is.
std::string PiStreamScrubber::finish() { return std::exchange(carry_, std::string()); }

PiStatusRecorder::PiStatusRecorder(PiAnswerSink* inner) : inner_(inner) {}

PiBodyMode PiStatusRecorder::begin(int answerStatus, const std::string& answerType) {
    status = answerStatus;
    contentType = answerType;
    // With no inner sink the status and type are still recorded, and the body mode is keep.
    return inner_ ? inner_->begin(answerStatus, answerType) : PiBodyMode::keep;
}

bool PiStatusRecorder::write(std::string_view piece) { return inner_ && inner_->write(piece); }

// Stands for an answer whose streaming broke off: it keeps the recorded status, has an empty body
// and is marked incomplete.
PiBridgeResponse PiStatusRecorder::cutShort() const {
    PiBridgeResponse cut{status, "", contentType};
    cut.streamed = true;
    cut.complete = false;
    return cut;
}

// An out-of-range enum value falls back to "not-plugged-in".
const char* rawValue(PiAppState state) {
    switch (state) {
        case PiAppState::connected: return "connected";
        case PiAppState::notPluggedIn: return "not-plugged-in";
        case PiAppState::needsPairing: return "needs-pairing";
        case PiAppState::notResponding: return "not-responding";
    }
    return "not-plugged-in";
}

// The reverse of rawValue; returns nothing for unknown text.
std::optional<PiAppState> piAppStateFromRaw(const std::string& raw) {
    for (auto s : {PiAppState::connected, PiAppState::notPluggedIn, PiAppState::needsPairing, PiAppState::notResponding}) {
        if (raw == rawValue(s)) return s;
    }
    return std::nullopt;
}

const char* title(PiMenuState state) {
    switch (state) {
        case PiMenuState::connected: return "WLAN Pi: connected";
        case PiMenuState::notPluggedIn: return "WLAN Pi: not plugged in";
        case PiMenuState::enterCode: return "WLAN Pi: plugged in, pairing\u2026";
    }
    return "WLAN Pi: not plugged in";
}

PiBridge::PiBridge(Parts parts) {
    // An injected transport also serves as the relay transport and makes the link count as always
    // present. Only the live transport gets a link gate.
    const bool injectedTransport = parts.transport != nullptr;
    transport_ = injectedTransport ? parts.transport : std::make_shared<CurlPiTransport>();
    if (parts.relayTransport) {
        relayTransport_ = parts.relayTransport;
    } else if (injectedTransport) {
        relayTransport_ = parts.transport;
    } else {
        // The live relay transport has its own scan timeout interval of 40.0.
        CurlPiTransport::Settings relay;
        relay.scanTimeoutInterval = 40.0;
        relayTransport_ = std::make_shared<CurlPiTransport>(relay);
    }
    tokens_ = parts.tokens ? parts.tokens : std::make_shared<SecretServicePiTokenStore>();
    wifi_ = parts.wifi ? parts.wifi : std::make_shared<CachedCurrentWiFi>();
    bases_ = parts.bases ? *parts.bases : defaultPiBases();
    credentials_ = parts.credentials ? parts.credentials : std::make_shared<SSHPiCredentialReader>();
    now_ = parts.now ? parts.now : [] { return std::chrono::steady_clock::now(); };
    log_ = parts.log ? parts.log : systemLog;
    if (parts.localLinkPresent) {
        localLinkPresent_ = parts.localLinkPresent;
    } else if (injectedTransport) {
        localLinkPresent_ = [] { return true; };
    } else {
        localLinkPresent_ = [] { return piLocalLinkPresent(); };
    }
    // The live transport reaches the Pi only over its USB link: without one, no base can answer.
    if (!injectedTransport) linkGate_ = [] { return piLocalLinkPresent(); };
}

PiBridge& PiBridge::shared() {
    // Created once and never deleted, so the reference stays valid for the life of the process.
    static PiBridge* const instance = new PiBridge();
    return *instance;
}

void PiBridge::setConnection(bool reachable, bool authenticated) {
    std::lock_guard<std::mutex> hold(lock_);
    reachable_ = reachable;
    authenticated_ = authenticated;
    // Not reachable means not plugged in. Reachable and authenticated means connected. Reachable
    // but not authenticated means needs pairing.
    state_ = !reachable ? PiAppState::notPluggedIn : authenticated ? PiAppState::connected : PiAppState::needsPairing;
    // Leaving the needs-pairing state clears the backoff, so the next time pairing is needed,
    // automatic pairing is tried at once.
    if (state_ == PiAppState::connected || state_ == PiAppState::notPluggedIn) {
        nextPairAttempt_.reset();
        pairFailures_ = 0;
        autoPairFailed_ = false;
    }
}

// reachable_ is left as it was. Only the state and authentication change.
void PiBridge::setNotResponding() {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = PiAppState::notResponding;
    authenticated_ = false;
}

PiAppState PiBridge::state() const {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

PiMenuState PiBridge::menuState() const {
    switch (state()) {
        case PiAppState::connected: return PiMenuState::connected;
        case PiAppState::notPluggedIn: return PiMenuState::notPluggedIn;
        default: return PiMenuState::enterCode;
    }
}

Json PiBridge::appStatus() const {
    std::lock_guard<std::mutex> hold(lock_);
    Json status{{"app", "ok"}, {"pi", rawValue(state_)}};
    // The failure flag is reported only while pairing is still needed.
    if (autoPairFailed_ && state_ == PiAppState::needsPairing) status["autoPairFailed"] = true;
    return status;
}

void PiBridge::probe() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only one probe runs at a time; a second caller returns at once.
        if (probing_) return;
        probing_ = true;
    }
    // Done clears probing_ on every return path, including the early ones.
    struct Done {
        PiBridge* bridge;
        ~Done() {
            std::lock_guard<std::mutex> hold(bridge->lock_);
            bridge->probing_ = false;
        }
    } done{this};

    // No link, no Pi: what every base would answer is known without the keyring or the network.
    if (linkGate_ && !linkGate_()) {
        setConnection(false, false);
        return;
    }
    const auto token = tokens_->load();
    bool timedOut = false;
    // The first base that answers decides the state. Bases that throw are skipped.
    for (const auto& base : bases_) {
        PiBridgeResponse answer;
        try {
            answer = transport_->send(base, "GET", "/status", "", token);
        } catch (const PiTransportError& e) {
            if (e.timedOut()) timedOut = true;
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (token && success(answer.status)) {
            setConnection(true, true);
        } else if (answer.status == 401 || answer.status == 403 || (!token && success(answer.status))) {
            // A 401 or 403, or a success when no token was sent, means the Pi is reachable but not
            // paired. A rejected token is removed before automatic pairing is tried.
            if (token) tokens_->remove();
            setConnection(true, false);
            attemptAutomaticPairing();
        } else {
            // Any other status from a reachable Pi counts as not responding.
            setNotResponding();
        }
        return;
    }
    // No base answered. A timeout while the link is present means the Pi is there but silent;
    // otherwise it is treated as unplugged.
    if (timedOut && localLinkPresent_()) {
        setNotResponding();
    } else {
        setConnection(false, false);
    }
}

// Settles only the no-link case, without the keyring or network. It returns false when there is no
// gate, a probe is running, or the link is present.
bool PiBridge::probeWithoutNetwork() {
    if (!linkGate_) return false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (probing_) return false;
        probing_ = true;
    }
    const bool settled = !linkGate_();
    if (settled) setConnection(false, false);
    std::lock_guard<std::mutex> hold(lock_);
    probing_ = false;
    return settled;
}

// The delay doubles from 5 s and is capped at 300 s. For example, 1 failure gives 5 s, 2 give 10,
// 4 give 40, and 7 give 5 × 64 = 320, capped at 300. Zero failures also give 5 s.
std::chrono::duration<double> PiBridge::pairBackoff(std::int64_t failures) {
    const double exponent = static_cast<double>(std::min<std::int64_t>(std::max<std::int64_t>(failures - 1, 0), 6));
    return std::chrono::duration<double>(std::min(300.0, 5.0 * std::pow(2.0, exponent)));
}

void PiBridge::attemptAutomaticPairing() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // While the backoff has not passed, no attempt is made.
        if (nextPairAttempt_ && now_() < *nextPairAttempt_) return;
    }
    const auto answer = pairConnectedPi(*credentials_);
    // On success, storePairing has already set the Pi connected, and that also resets the failure
    // count.
    if (answer.status == 200) {
        log_("WLAN Pi auto-pair succeeded");
        return;
    }
    std::chrono::duration<double> delay;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++pairFailures_;
        delay = pairBackoff(pairFailures_);
        nextPairAttempt_ = now_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
        autoPairFailed_ = true;
    }
    log_("WLAN Pi auto-pair failed (status " + std::to_string(answer.status) + "); retry in " +
         std::to_string(static_cast<long long>(delay.count())) + " seconds");
}

PiBridgeResponse PiBridge::forward(const std::string& method, const std::string& path, const std::string& body,
                                   const std::optional<std::string>& bearer, PiAnswerSink* sink) {
    // When no call slot can be had, the answer is 503 busy, and the Pi state is not touched.
    CallSlot slot(callsInFlight_);
    if (!slot) return errorAnswer(503, kBusy);
    // The state an answer of the Pi leaves, whether it came whole or broke off while streaming.
    auto answered = [&](int status) {
        // Any answer means the Pi is reachable. It counts as authenticated only if a bearer was
        // sent and was not rejected.
        const bool rejected = bearer && (status == 401 || status == 403);
        setConnection(true, bearer.has_value() && !rejected);
        // A successful forget also drops the stored token, so the Pi now needs pairing.
        if (method == "POST" && path == "/pairing/forget" && success(status)) {
            tokens_->remove();
            setConnection(true, false);
        }
    };
    PiStatusRecorder recorder(sink);
    bool sentWithoutAnswer = false;
    bool unusableAnswer = false;
    for (const auto& base : bases_) {
        PiBridgeResponse answer;
        try {
            // The recorder sits between the transport and the sink, so the status is still known
            // if streaming breaks off.
            answer = transport_->sendStreaming(base, method, path, body, bearer, sink ? &recorder : nullptr);
        } catch (const PiTransportError& e) {
            if (e.answerStarted()) {
                // Part of the answer has reached the client: it can only be cut short.
                answered(recorder.status);
                return recorder.cutShort();
            }
            // The Pi sent something that could not be used, so it is present.
            if (e.answered()) unusableAnswer = true;
            // A non-idempotent call that may have reached the Pi is not repeated on another base,
            // because both bases lead to the same Pi.
            if (!idempotent(method) && e.requestSent()) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        } catch (const std::exception&) {
            // Any other error from a non-idempotent call is treated as if the request might have
            // been sent.
            if (!idempotent(method)) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        }
        answered(answer.status);
        return answer;
    }
    // The Pi may have acted on a call it did not answer, or it answered with something that could
    // not be used: it is there, just not responding, and the answer says so.
    if (sentWithoutAnswer || unusableAnswer) {
        // The unusable-answer message wins when both cases apply.
        setNotResponding();
        return errorAnswer(502, unusableAnswer ? kUnusableAnswer : kNotResponding);
    }
    // No base could be reached at all.
    setConnection(false, false);
    return errorAnswer(502, kNotPluggedIn);
}

// Keeps a token the Pi issued or accepted; a store that fails leaves the previous token.
PiBridgeResponse PiBridge::storePairing(const std::string& token) {
    // A failed save returns 500 and leaves the state unchanged.
    try {
        tokens_->save(token);
    } catch (const std::exception&) {
        return errorAnswer(500, kSaveFailed);
    }
    setConnection(true, true);
    return PiBridgeResponse::json(200, Json{{"paired", true}});
}

PiBridgeResponse PiBridge::pair(const std::string& body) {
    const auto parsed = parseJson(body);
    // A body that is not an object, or that has a missing, non-string or non-six-digit code, gets
    // 400.
    if (!parsed || !parsed->is_object()) return errorAnswer(400, kEnterCode);
    const auto code = parsed->find("code");
    if (code == parsed->end() || !code->is_string() || !sixDigits(code->get<std::string>()))
        return errorAnswer(400, kEnterCode);
    // Only the code is sent on, so other fields of the caller's body never reach the Pi.
    const std::string request = serializeOrEmptyObject(Json{{"code", code->get<std::string>()}});
    // No bearer is sent, so a 401 here does not count as a rejected token in forward.
    const auto answer = forward("POST", "/pairing", request, std::nullopt);
    if (success(answer.status)) {
        const auto token = pairingToken(answer.body);
        // A success without a usable token becomes 502, and the stored token is left alone.
        if (!token) return errorAnswer(502, kNoToken);
        return storePairing(*token);
    }
    // The failure keeps the status forward returned. For example, 502 not plugged in becomes 502
    // "pairing failed".
    auto failed = errorAnswer(answer.status, kPairingFailed);
    failed.readableRefusal = true;
    return failed;
}

PiBridgeResponse PiBridge::pairCode(const std::string& code) {
    return pair(serializeOrEmptyObject(Json{{"code", code}}));
}

PiBridgeResponse PiBridge::pairConnectedPi() {
    SSHPiCredentialReader reader;
    return pairConnectedPi(reader);
}

// For each base whose host can be extracted and has a token, the token is checked with GET
// /status. The first one accepted is saved.
PiBridgeResponse PiBridge::pairConnectedPi(PiCredentialReader& credentials) {
    for (const auto& base : bases_) {
        const auto host = piBaseHost(base);
        if (!host) continue;
        const auto token = credentials.token(*host);
        if (!token) continue;
        PiBridgeResponse answer;
        try {
            answer = transport_->send(base, "GET", "/status", "", token);
        } catch (const std::exception&) {
            continue;
        }
        if (!success(answer.status)) continue;
        return storePairing(*token);
    }
    // No base had a token that worked.
    return errorAnswer(401, kNeedsSSHPairing);
}

}  // namespace ferrowave
