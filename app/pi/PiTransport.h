#pragma once
// One call of the WLAN Pi's HTTP API, and the record every answer of the bridge travels in.
// The Pi is reached only over its USB link: the live transport refuses, before any packet
// leaves, a call to a host that no USB-link interface carries, and binds every other call to
// that interface so that it cannot take the default route to another host at the same address.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Json.h"

namespace ferrowave {

struct PiBridgeResponse {
    int status = 0;
    std::string body;
    std::string contentType;
    // A 403 the web application must be able to read ("WLAN Pi needs pairing", "WLAN Pi pairing
    // failed"): it tells the user what to do, unlike a refusal of the request itself.
    bool readableRefusal = false;
    // The body has already gone to the client as it arrived (a large answer): nothing of it is
    // held here. `complete` tells whether it arrived whole; a broken one must end the client's
    // connection without the mark of a complete answer.
    bool streamed = false;
    bool complete = true;

    // The object as compact JSON ("{}" when it cannot be serialised).
    static PiBridgeResponse json(int status, const Json& object);
};

inline constexpr const char* kPiJsonContentType = "application/json; charset=utf-8";

// The Pi's Content-Type as the bridge may pass it on: a valid media type (type "/" subtype, each a
// token, then parameters "; name=value" with a token or quoted text as value, no control
// characters), trimmed; anything else, which could add header lines or make a browser run the
// answer as a page, becomes "application/octet-stream".
std::string piSafeContentType(std::string_view contentType);

// The fields every answer carrying what the Pi sent gets: the browser must neither guess its type
// nor run it as a page of the loopback origin.
inline constexpr const char* kPiPassThroughFields =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: sandbox; default-src 'none'; frame-ancestors 'none'\r\n";

// The CORS fields of a bridge answer: none for 403.
std::map<std::string, std::string> piCORSHeaderFields(int status, bool privateNetwork);
// The same for a whole answer: a readable refusal gets them too.
std::map<std::string, std::string> piCORSHeaderFields(const PiBridgeResponse& answer, bool privateNetwork);

// Why a call gave no answer. `requestSent` tells whether any byte of the request left: a call
// that was never sent can safely go to another base, one that was sent may have run on the Pi.
class PiTransportError : public std::runtime_error {
public:
    enum class Kind {
        notReached,  // no link, refused, or no connection before the time-out
        timedOut,    // the time-out or the low-speed limit ended the call
        failed,      // anything else: a broken answer, an answer too large, a lost connection
    };
    PiTransportError(Kind kind, bool requestSent, const std::string& what, bool answerStarted = false,
                     bool answered = false)
        : std::runtime_error(what), kind_(kind), requestSent_(requestSent), answerStarted_(answerStarted),
          answered_(answered || answerStarted) {}
    Kind kind() const { return kind_; }
    bool timedOut() const { return kind_ == Kind::timedOut; }
    bool requestSent() const { return requestSent_; }
    // The answer had begun to stream to a sink when the call broke off.
    bool answerStarted() const { return answerStarted_; }
    // The Pi had begun to answer (its status line arrived): it is there, its answer unusable.
    bool answered() const { return answered_; }

private:
    Kind kind_;
    bool requestSent_;
    bool answerStarted_;
    bool answered_;
};

// What becomes of the body of an answer too large to be held in memory.
enum class PiBodyMode { keep, stream, drop };

// Takes a large answer's body as it arrives, at the pace of whoever reads it, so that no
// download is held whole in memory.
class PiAnswerSink {
public:
    virtual ~PiAnswerSink() = default;
    // Called once, when the body outgrows what a call holds in memory, with the answer's status
    // and its checked content type. `keep` goes on holding it (up to the transport's bound).
    virtual PiBodyMode begin(int status, const std::string& contentType) = 0;
    // One piece of the body in stream mode; false when its reader has gone, which ends the call.
    virtual bool write(std::string_view piece) = 0;
};

class PiTransport {
public:
    virtual ~PiTransport() = default;
    // Sends method + base + "/api/wlanpi/v1" + path and waits for the answer. Every HTTP answer,
    // whatever its status, is returned; a call without one throws PiTransportError.
    virtual PiBridgeResponse send(const std::string& baseURL, const std::string& method, const std::string& path,
                                  const std::string& body, const std::optional<std::string>& bearer) = 0;
    // The same, handing a large answer's body to `sink` (when given) instead of holding it; the
    // answer then comes back with `streamed` set. A transport that cannot stream holds it.
    virtual PiBridgeResponse sendStreaming(const std::string& baseURL, const std::string& method, const std::string& path,
                                           const std::string& body, const std::optional<std::string>& bearer,
                                           PiAnswerSink* sink) {
        (void)sink;
        return send(baseURL, method, path, body, bearer);
    }
};

// Which interface a call to `host` must leave through: its name, the empty text for no binding
// (loopback test peers only), or nothing to refuse the call.
using PiRoute = std::function<std::optional<std::string>(const std::string& host)>;

// The live transport over libcurl: no redirects, no cookies, no cache, no proxy of any kind
// (the bearer token must never reach a third party), HTTP only. The method is sent as given,
// never changed: a GET or HEAD with a body is refused before anything is sent.
class CurlPiTransport final : public PiTransport {
public:
    struct Settings {
        double timeoutInterval = 4.0;      // every path but "/scan": connect time-out and stall limit
        double scanTimeoutInterval = 4.0;  // the path "/scan" exactly
        // An answer that trickles is cut off after this many time-outs in all, unless it streams
        // to a sink: a download then takes as long as it keeps moving.
        double overallFactor = 4.0;
        // The most of an answer held in memory when no sink takes it.
        std::size_t maxAnswerBytes = 64u * 1024u * 1024u;
        // With a sink, a body larger than this goes to the sink rather than into memory.
        std::size_t streamAbove = 1024u * 1024u;
        std::size_t maxHeaderBytes = 64u * 1024u;
        PiRoute route;  // absent: the USB link's interface (piLinkInterfaceFor)
    };

    CurlPiTransport();
    explicit CurlPiTransport(Settings settings);

    PiBridgeResponse send(const std::string& baseURL, const std::string& method, const std::string& path,
                          const std::string& body, const std::optional<std::string>& bearer) override;
    PiBridgeResponse sendStreaming(const std::string& baseURL, const std::string& method, const std::string& path,
                                   const std::string& body, const std::optional<std::string>& bearer,
                                   PiAnswerSink* sink) override;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
};

// The host of an "http://host[:port][/path]" base; nothing for any other form.
std::optional<std::string> piBaseHost(const std::string& baseURL);
// base + "api/wlanpi/v1" + path, with one "/" between the base's own path and "api" and every
// character a URL path may not hold percent-encoded.
std::string piRequestURL(const std::string& baseURL, const std::string& path);

}  // namespace ferrowave
