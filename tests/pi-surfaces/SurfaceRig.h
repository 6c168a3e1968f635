#pragma once
// A bridge wired to the fake WLAN Pi on loopback, with a token store in memory, and a raw HTTP
// request writer for the two loopback servers in front of it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pi/PiBridge.h"
#include "tests/peers/FakeWlanPi.h"
#include "tests/pi/PiFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {

inline const std::string kSurfaceToken = "tok_SURFACE_0123456789abcdefghijklmn";

struct SurfaceRig {
    FakeWlanPi pi;
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    std::atomic<bool> linkUp{true};
    std::unique_ptr<PiBridge> bridge;

    // bases: the fake Pi's own when empty.
    explicit SurfaceRig(std::vector<std::string> bases = {}, std::shared_ptr<PiTransport> transport = nullptr) {
        PiBridge::Parts parts;
        parts.transport = transport ? transport : loopbackTransport(1.0);
        parts.tokens = tokens;
        parts.bases = bases.empty() ? std::vector<std::string>{pi.base()} : std::move(bases);
        parts.credentials = std::make_shared<ScriptedCredentials>();
        parts.localLinkPresent = [this] { return linkUp.load(); };
        parts.log = [](const std::string&) {};
        bridge = std::make_unique<PiBridge>(std::move(parts));
    }

    // A fresh fake Pi that accepts the test token, with the token stored or not.
    void reset(bool stored) {
        pi.configure({{"reset", true}});
        pi.acceptToken(kSurfaceToken);
        tokens->remove();
        if (stored) tokens->save(kSurfaceToken);
        bridge->setConnection(false, false);
    }
};

// "METHOD target HTTP/1.1", the header lines given (in order), a Content-Length when there is a
// body, then the body.
inline std::string rawRequest(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// The "error" text of a JSON answer, or the empty text.
inline std::string errorOf(const RawResponse& r) {
    const auto parsed = parseJson(r.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("error") || !(*parsed)["error"].is_string()) return "";
    return (*parsed)["error"].get<std::string>();
}

}  // namespace ferrowave::test
