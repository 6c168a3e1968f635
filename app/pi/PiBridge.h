#pragma once
// The WLAN Pi bridge: the state of a Pi plugged in by USB, the 5-second probe, pairing (by the
// Pi's six-digit code or over SSH) and the forwarding of one API call to the Pi. It is the one
// owner of the Pi's bearer token.
//
// One lock guards only the seven state fields; every call to the Pi, the token store, ssh, the
// link test and the log runs outside it, so a slow Pi blocks only the thread that asked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pi/CurrentWiFi.h"
#include "app/pi/PiCredentialReader.h"
#include "app/pi/PiTokenStore.h"
#include "app/pi/PiTransport.h"
#include "common/Json.h"

namespace ferrowave {

enum class PiAppState { connected, notPluggedIn, needsPairing, notResponding };
// "connected", "not-plugged-in", "needs-pairing", "not-responding".
const char* rawValue(PiAppState state);
std::optional<PiAppState> piAppStateFromRaw(const std::string& raw);

enum class PiMenuState { connected, notPluggedIn, enterCode };

// Passes a streamed answer on to a sink and keeps its status and content type, which the state
// and a cut-short answer need after the call.
class PiStatusRecorder final : public PiAnswerSink {
public:
    explicit PiStatusRecorder(PiAnswerSink* inner);
    PiBodyMode begin(int status, const std::string& contentType) override;
    bool write(std::string_view piece) override;
    // The answer of a stream that broke off.
    PiBridgeResponse cutShort() const;

    int status = 0;
    std::string contentType;

private:
    PiAnswerSink* inner_;
};

// Replaces every occurrence of a secret by "[redacted]" in a body that arrives in pieces: what
// could still be the start of an occurrence is held back until the next piece shows.
class PiStreamScrubber {
public:
    explicit PiStreamScrubber(std::string secret) : secret_(std::move(secret)) {}
    // The scrubbed text that can go out now.
    std::string push(std::string_view piece);
    // What was held back, at the end of the body.
    std::string finish();

private:
    std::string secret_;
    std::string carry_;
};
// The status menu's WLAN Pi line.
const char* title(PiMenuState state);

class PiBridge final {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // What the bridge works with; every part left empty takes the live default.
    struct Parts {
        std::shared_ptr<PiTransport> transport;       // a CurlPiTransport with 4-second time-outs
        std::shared_ptr<PiTokenStore> tokens;         // the Secret Service store
        std::shared_ptr<CachedCurrentWiFi> wifi;      // over the Wi-Fi layer
        std::optional<std::vector<std::string>> bases;  // defaultPiBases()
        std::shared_ptr<PiTransport> relayTransport;  // the transport given, else 4 s and 40 s for "/scan"
        std::shared_ptr<PiCredentialReader> credentials;  // an SSHPiCredentialReader
        std::function<TimePoint()> now;               // the steady clock: back-off survives clock changes
        std::function<void(const std::string&)> log;  // the system log
        // The USB-link test; absent: piLocalLinkPresent, or always true with an injected transport.
        std::function<bool()> localLinkPresent;
    };

    explicit PiBridge(Parts parts = {});
    PiBridge(const PiBridge&) = delete;
    PiBridge& operator=(const PiBridge&) = delete;

    // The process-wide bridge, built with every default on first use; it is never destroyed, so
    // a probe still running at exit does not outlive it.
    static PiBridge& shared();

    // The loopback bridge offers every request here first; nothing means "not mine". Claims
    // "/app/pair", "/wifi/current", "/capabilities" and everything under "/pi/".
    // A large answer of the Pi goes to `client` as it arrives, when one is given.
    std::optional<PiBridgeResponse> handle(const std::string& method, const std::string& path,
                                           const std::string& target,
                                           const std::map<std::string, std::string>& headers,
                                           const std::string& body, PiAnswerSink* client = nullptr);

    // Checks the Pi once; a call made while another probe runs returns at once.
    void probe();
    // The probe's outcome when it needs no network call, as without the USB link: true when the
    // state is settled so (the check never blocks), false when only probe() can tell.
    bool probeWithoutNetwork();
    PiMenuState menuState() const;
    // {"app": "ok", "pi": <state>} and "autoPairFailed": true after a failed automatic pairing
    // while pairing is needed.
    Json appStatus() const;
    PiAppState state() const;

    // Code pairing with the raw request body, and with the code typed into the menu.
    PiBridgeResponse pair(const std::string& body);
    PiBridgeResponse pairCode(const std::string& code);
    // Pairing over SSH with the rendezvous file of a connected Pi (default: a new SSH reader).
    PiBridgeResponse pairConnectedPi(PiCredentialReader& credentials);
    PiBridgeResponse pairConnectedPi();

    // One API call carried to the Pi: the bases in order, the Pi's answer unchanged, or 502
    // {"error": "WLAN Pi is not plugged in"} when no base answered. A call that is not
    // idempotent moves to the next base only when the previous one never received it (the Pi
    // then counts as not responding, and the answer says so). A large answer goes to `sink`.
    PiBridgeResponse forward(const std::string& method, const std::string& path, const std::string& body,
                             const std::optional<std::string>& bearer, PiAnswerSink* sink = nullptr);

    // One call of the relay page carried to the Pi: the allow-list and the body checked here, the
    // stored token fetched here and scrubbed from the answer, 504 for a Pi that is on its link
    // but silent, 502 for one that is not there. A large answer goes to `client` as it arrives.
    PiBridgeResponse relay(const std::string& method, const std::string& path, const std::string& body,
                           PiAnswerSink* client = nullptr);

    // Calls to the Pi that may wait on it at once for the loopback servers; one more is answered
    // 503 at once, so that a Pi that hangs holds no more of the servers' threads than these.
    static constexpr int kMaxCallsInFlight = 4;

    // Whether "METHOD /path" of the Pi's API may be carried to it.
    static bool allowed(const std::string& method, const std::string& path);
    // The answer with every occurrence of `secret` in its body replaced by "[redacted]"; bodies
    // that are not UTF-8 text pass unchanged.
    static PiBridgeResponse scrub(PiBridgeResponse answer, const std::string& secret);

    // The port of the loopback bridge whose Host values the routes accept (7099 unless the
    // program was told another).
    void setBridgePort(std::uint16_t port);

    // The two state setters, for the proxies too.
    void setConnection(bool reachable, bool authenticated);
    void setNotResponding();

    PiTransport& transport() { return *transport_; }
    PiTransport& relayTransport() { return *relayTransport_; }
    PiTokenStore& tokens() { return *tokens_; }
    CachedCurrentWiFi& wifi() { return *wifi_; }
    const std::vector<std::string>& bases() const { return bases_; }
    bool localLinkPresent() const { return localLinkPresent_(); }

    // The wait before the next automatic pairing after n failures in a row.
    static std::chrono::duration<double> pairBackoff(std::int64_t failures);

private:
    void attemptAutomaticPairing();
    PiBridgeResponse storePairing(const std::string& token);

    std::shared_ptr<PiTransport> transport_;
    std::shared_ptr<PiTransport> relayTransport_;
    std::shared_ptr<PiTokenStore> tokens_;
    std::shared_ptr<CachedCurrentWiFi> wifi_;
    std::vector<std::string> bases_;
    mutable std::mutex lock_;
    bool reachable_ = false;
    bool authenticated_ = false;
    PiAppState state_ = PiAppState::notPluggedIn;
    bool probing_ = false;
    std::optional<TimePoint> nextPairAttempt_;
    std::int64_t pairFailures_ = 0;
    bool autoPairFailed_ = false;
    std::shared_ptr<PiCredentialReader> credentials_;
    std::function<TimePoint()> now_;
    std::function<void(const std::string&)> log_;
    std::function<bool()> localLinkPresent_;
    // Whether any base may be reachable at all; empty: always asked.
    std::function<bool()> linkGate_;
    std::atomic<std::uint16_t> bridgePort_{7099};
    std::atomic<int> callsInFlight_{0};

    // A place among the calls in flight, or none when they are all taken.
    class CallSlot {
    public:
        explicit CallSlot(std::atomic<int>& count) : count_(count), held_(++count <= kMaxCallsInFlight) {}
        ~CallSlot() { --count_; }
        CallSlot(const CallSlot&) = delete;
        CallSlot& operator=(const CallSlot&) = delete;
        explicit operator bool() const { return held_; }

    private:
        std::atomic<int>& count_;
        bool held_;
    };
};

}  // namespace ferrowave
