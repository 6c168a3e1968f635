// The WLAN Pi's routes on the loopback bridge, the allow-list of the Pi's API, the token scrubber
// and the proxy behind the relay page. Every call that leaves here goes through a PiTransport,
// which reaches the Pi only over its USB link.
#include <functional>
#include <optional>
#include <set>

#include "app/bridge/Origins.h"
#include "app/pi/PiBridge.h"
#include "common/Utf8.h"

namespace ferrowave {

namespace {

constexpr const char* kForbidden = "Forbidden";
constexpr const char* kJsonObjectRequired = "JSON object required";
constexpr const char* kPairFirst = "Pair WLAN Pi first";
constexpr const char* kNeedsPairing = "WLAN Pi needs pairing";
constexpr const char* kRelayNotPluggedIn = "WLAN Pi not plugged in";
constexpr const char* kNotResponding = "Pi not responding";
constexpr const char* kUnusableAnswer = "WLAN Pi's answer could not be read";
constexpr const char* kBusy = "WLAN Pi is busy with other calls; try again";
constexpr const char* kNoBodyAllowed = "A GET request cannot carry a body";

// Every refusal has the same JSON shape, {"error": message}, with the given status.
PiBridgeResponse refusal(int status, const char* message) {
    return PiBridgeResponse::json(status, Json{{"error", message}});
}

bool success(int status) { return status >= 200 && status <= 299; }
// Only GET may be tried again on the next base after the request may already have reached the Pi.
bool idempotent(const std::string& method) { return method == "GET"; }

// An rfind starting at position 0 can match only at the very start, so this is a prefix test that
// does not search the rest of the text.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// An empty body, or one whose top level is a JSON object.
bool emptyOrJsonObject(const std::string& body) {
    if (body.empty()) return true;
    const auto parsed = parseJson(body);
    return parsed && parsed->is_object();
}

// "[A-Za-z0-9][A-Za-z0-9._-]*", the whole text.
bool captureIdentifier(std::string_view id) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character must be alphanumeric, so identifiers such as ".." or "-x" are refused;
    // "run1.pcap" passes.
    if (id.empty() || !alnum(id.front())) return false;
    for (char c : id) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// "/captures/<identifier><suffix>", the whole path.
bool captureCall(const std::string& path, std::string_view suffix) {
    constexpr std::string_view prefix = "/captures/";
    // The length check keeps the identifier's length from going negative: "/captures/stop" is too
    // short for the suffix "/stop", and "/captures//stop" leaves an empty identifier, which is
    // refused.
    if (!startsWith(path, prefix) || path.size() < prefix.size() + suffix.size()) return false;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return captureIdentifier(std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// A GET or HEAD with a body would not reach the Pi as the method it names.
bool bodyNotAllowed(const std::string& method, const std::string& body) {
    return (method == "GET" || method == "HEAD") && !body.empty();
}

// Carries a large answer on to the client with the token replaced on the way; `keepBody`
// decides by the status whether the client gets the Pi's body at all.
class ScrubbingSink final : public PiAnswerSink {
public:
    ScrubbingSink(PiAnswerSink& client, const std::string& secret, std::function<bool(int)> keepBody)
        : client_(client), scrubber_(secret), keepBody_(std::move(keepBody)) {}
    PiBodyMode begin(int status, const std::string& contentType) override {
        // A status the client should not see has its body dropped, and the client's begin is never
        // called.
        if (!keepBody_(status)) return PiBodyMode::drop;
        return client_.begin(status, contentType);
    }
    bool write(std::string_view piece) override {
        const std::string out = scrubber_.push(piece);
        // When the scrubber holds everything back, nothing is written and the piece still counts
        // as passed on.
        return out.empty() || client_.write(out);
    }
    // The held-back tail, once the body is complete.
    bool finish() {
        const std::string out = scrubber_.finish();
        return out.empty() || client_.write(out);
    }

private:
    PiAnswerSink& client_;
    PiStreamScrubber scrubber_;
    std::function<bool(int)> keepBody_;
};

// A streamed answer whose held-back tail could not be written is not complete.
PiBridgeResponse finishStream(PiBridgeResponse answer, ScrubbingSink& sink) {
    // Only a complete streamed answer gets its tail flushed; one already cut short keeps its
    // incomplete state.
    if (answer.streamed && answer.complete && !sink.finish()) answer.complete = false;
    return answer;
}

}  // namespace

bool PiBridge::allowed(const std::string& method, const std::string& path) {
    static const std::set<std::string> fixedRoutes{
        "GET /status",          "GET /connected-network",   "GET /captures/current",     "GET /diagnostics",
        "GET /performance/status", "GET /performance/current", "POST /performance/start", "POST /performance/stop",
        "POST /performance/speedtest", "POST /pairing/forget", "POST /scan",             "POST /captures",
    };
    // A query or fragment would send the Pi more than the listed path, so any path containing one
    // is refused.
    if (path.find_first_of("?#") != std::string::npos) return false;
    if (fixedRoutes.count(method + " " + path)) return true;
    // Apart from the fixed list, only "POST /captures/<id>/stop" and "GET /captures/<id>/download"
    // are allowed, e.g. "POST /captures/run1/stop".
    if (method == "POST") return captureCall(path, "/stop");
    if (method == "GET") return captureCall(path, "/download");
    return false;
}

PiBridgeResponse PiBridge::scrub(PiBridgeResponse answer, const std::string& secret) {
    // An empty secret would match at every position, and a body that is not UTF-8 is passed on as
    // it is.
    if (secret.empty() || !isValidUtf8(answer.body)) return answer;
    std::size_t at = answer.body.find(secret);
    if (at == std::string::npos) return answer;
    std::string out;
    std::size_t from = 0;
    // Each match is copied over as "[redacted]" and the search resumes after it: "a TOK b TOK"
    // with secret "TOK" becomes "a [redacted] b [redacted]".
    for (; at != std::string::npos; at = answer.body.find(secret, from)) {
        out.append(answer.body, from, at - from).append("[redacted]");
        from = at + secret.size();
    }
    out.append(answer.body, from, std::string::npos);
    answer.body = std::move(out);
    return answer;
}

void PiBridge::setBridgePort(std::uint16_t port) { bridgePort_ = port; }

std::optional<PiBridgeResponse> PiBridge::handle(const std::string& method, const std::string& path,
                                                 const std::string& target,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::string& body, PiAnswerSink* client) {
    const bool underPi = startsWith(path, "/pi/");
    if (!underPi && path != "/app/pair" && path != "/wifi/current" && path != "/capabilities") return std::nullopt;

    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };
    const std::string port = std::to_string(bridgePort_.load());
    const std::string host = header("host").value_or("");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return refusal(403, kForbidden);
    // A missing Origin header compares as empty and never equals the web app's origin, so such
    // requests are refused.
    if (header("origin") != webAppOrigin()) return refusal(403, kForbidden);
    // A request target that differs from the path, for example one carrying a query, is refused.
    if (!target.empty() && target != path) return refusal(403, kForbidden);

    if (method == "OPTIONS") {
        const std::string asked = header("access-control-request-method").value_or("");
        const bool ok = (path == "/app/pair" && asked == "POST") ||
                        ((path == "/wifi/current" || path == "/capabilities") && asked == "GET") ||
                        (underPi && allowed(asked, path.substr(3)));
        if (!ok) return refusal(403, kForbidden);
        return PiBridgeResponse{204, "", kPiJsonContentType};
    }
    const auto methodNotAllowed = [] { return refusal(405, "Method not allowed"); };
    if (path == "/wifi/current") {
        if (method != "GET") return methodNotAllowed();
        return PiBridgeResponse::json(200, wifi_->value());
    }
    if (path == "/capabilities") {
        if (method != "GET") return methodNotAllowed();
        return PiBridgeResponse::json(200, Json{{"pi", true}});
    }
    if (path == "/app/pair") {
        if (method != "POST") return methodNotAllowed();
        return pair(body);
    }
    // The "/pi" prefix is dropped, so "/pi/captures/run1/stop" reaches the Pi as
    // "/captures/run1/stop".
    const std::string piPath = path.substr(3);
    if (!allowed(method, piPath)) return refusal(403, kForbidden);
    if (bodyNotAllowed(method, body)) return refusal(400, kNoBodyAllowed);
    if (!emptyOrJsonObject(body)) return refusal(400, kJsonObjectRequired);
    const auto token = tokens_->load();
    // Without a stored token the Pi is not called at all.
    if (!token) return refusal(401, kPairFirst);
    // Without a client the answer arrives whole and is scrubbed in one pass.
    if (!client) return scrub(forward(method, piPath, body, token), *token);
    // Here every status keeps its body; only the token is replaced.
    ScrubbingSink sink(*client, *token, [](int) { return true; });
    auto answer = forward(method, piPath, body, token, &sink);
    if (answer.streamed) return finishStream(std::move(answer), sink);
    return scrub(std::move(answer), *token);
}

PiBridgeResponse PiBridge::relay(const std::string& method, const std::string& path, const std::string& body,
                                 PiAnswerSink* client) {
    if (!allowed(method, path)) return refusal(403, kForbidden);
    if (bodyNotAllowed(method, body)) return refusal(400, kNoBodyAllowed);
    if (!emptyOrJsonObject(body)) return refusal(400, kJsonObjectRequired);
    // The slot counts itself even when refused, and its destructor releases it on every return
    // below, so the count cannot leak.
    CallSlot slot(callsInFlight_);
    if (!slot) return refusal(503, kBusy);
    const auto token = tokens_->load();
    // Without a token nothing the page asked for is sent: a bare probe tells whether the Pi is there.
    const std::string sentMethod = token ? method : "GET";
    const std::string sentPath = token ? path : "/status";
    const std::string sentBody = token ? body : "";

    // The state an answer of the Pi leaves, and whether the client gets the Pi's own answer.
    auto passedOn = [&](int status) { return token && status != 401 && status != 403; };
    auto answered = [&](int status) {
        setConnection(true, passedOn(status));
        // A successful forget makes the stored token useless, so it is removed and the state drops
        // to needing pairing.
        if (token && method == "POST" && path == "/pairing/forget" && success(status)) {
            tokens_->remove();
            setConnection(true, false);
        }
    };
    std::optional<ScrubbingSink> scrubbing;
    // Without a token the secret is empty, but passedOn then refuses every status, so no body
    // reaches the client.
    if (client) scrubbing.emplace(*client, token.value_or(""), passedOn);
    PiStatusRecorder recorder(scrubbing ? &*scrubbing : nullptr);

    bool timedOut = false;
    bool sentWithoutAnswer = false;
    bool unusableAnswer = false;
    for (const auto& base : bases_) {
        PiBridgeResponse answer;
        try {
            answer = relayTransport_->sendStreaming(base, sentMethod, sentPath, sentBody, token,
                                                    scrubbing ? &recorder : nullptr);
        } catch (const PiTransportError& e) {
            // Once part of an answer has reached the client, no other base is tried; the cut-short
            // answer from the recorder is returned.
            if (e.answerStarted()) {
                answered(recorder.status);
                return recorder.cutShort();
            }
            if (e.timedOut()) timedOut = true;
            if (e.answered()) unusableAnswer = true;
            // Both bases are the same Pi: a call that may have run there is not run twice.
            if (!idempotent(sentMethod) && e.requestSent()) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        } catch (const std::exception&) {
            if (!idempotent(sentMethod)) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        }
        answered(answer.status);
        // A bare probe only shows that the Pi is there; the page is still told to pair.
        if (!token) return refusal(401, kNeedsPairing);
        if (answer.status == 401 || answer.status == 403) {
            auto rejected = refusal(answer.status, kNeedsPairing);
            // This marks a refusal that comes from the Pi rejecting the token, not from the
            // bridge.
            rejected.readableRefusal = true;
            return rejected;
        }
        if (answer.streamed) return finishStream(std::move(answer), *scrubbing);
        return scrub(std::move(answer), *token);
    }
    // A call that reached the Pi without an answer, or a time-out while the USB link is still
    // present, means the Pi is there but silent.
    if (sentWithoutAnswer || (timedOut && localLinkPresent_())) {
        setNotResponding();
        return refusal(504, kNotResponding);
    }
    // Some base answered, but its answer could not be read.
    if (unusableAnswer) {
        setNotResponding();
        return refusal(502, kUnusableAnswer);
    }
    // No base was reached and the link is absent, so the Pi counts as not plugged in.
    setConnection(false, false);
    return refusal(502, kRelayNotPluggedIn);
}

}  // namespace ferrowave
