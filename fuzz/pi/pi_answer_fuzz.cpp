// What the WLAN Pi sends back, from arbitrary bytes: the rendezvous file that ssh prints, and
// any answer (status and body) to a pairing or a probe, fed through the bridge itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/pi/PiBridge.h"
#include "app/pi/PiCredentialReader.h"

namespace {

using namespace ferrowave;

// Transport that returns the one fuzzed response for every request and ignores its arguments, so
// pairing and probing see only what the input holds.
class OneAnswer final : public PiTransport {
public:
    PiBridgeResponse answer;
    PiBridgeResponse send(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::optional<std::string>&) override {
        return answer;
    }
};

// In-memory token store, so the harness can see afterwards whether the bridge saved or removed a
// token.
class Store final : public PiTokenStore {
public:
    std::optional<std::string> token;
    std::optional<std::string> load() override { return token; }
    void save(const std::string& t) override { token = t; }
    void remove() override { token.reset(); }
};

// Never has a token, so no credential can come from anywhere but the fuzzed answer.
class NoCredentials final : public PiCredentialReader {
public:
    std::optional<std::string> token(const std::string&) override { return std::nullopt; }
};

// True only for a non-empty string with no byte below 0x20 and no 0x7F; "ab\n" fails, while bytes
// from 0x80 pass.
bool headerSafe(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs up to three times the rendezvous limit reach the parser, so oversized files are
    // exercised too.
    if (size < 2 || size > 3 * kMaxRendezvousBytes) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // data[0] % 3 picks the case: 0 parses a rendezvous file, 1 pairs and 2 probes; data[0] = 7
    // gives 1, a pairing.
    if (data[0] % 3 == 0) {
        const auto token = parseRendezvous(rest);
        if (token && (!validRendezvousToken(*token) || rest.size() > kMaxRendezvousBytes)) std::abort();
        return 0;
    }
    auto transport = std::make_shared<OneAnswer>();
    // Status runs from 100 to 599; data[1] = 100 gives 200.
    transport->answer = PiBridgeResponse{100 + data[1] % 500, rest, "application/json"};
    auto store = std::make_shared<Store>();
    PiBridge::Parts parts;
    parts.transport = transport;
    parts.tokens = store;
    parts.bases = std::vector<std::string>{"http://198.18.42.1:7098"};
    parts.credentials = std::make_shared<NoCredentials>();
    parts.log = [](const std::string&) {};
    PiBridge bridge(std::move(parts));
    if (data[0] % 3 == 1) {
        const auto answer = bridge.pairCode("123456");
        if (answer.status == 200) {
            // A successful pairing must leave a header-safe token and a connected bridge, and any
            // other status must save none.
            if (!store->token || !headerSafe(*store->token) || bridge.state() != PiAppState::connected) std::abort();
        } else if (store->token) {
            std::abort();
        }
        // Whatever the answer, the body the bridge returns must be valid JSON.
        if (!parseJson(answer.body)) std::abort();
    } else {
        store->token = "stored_token";
        bridge.probe();
        const auto status = bridge.appStatus();
        // Whatever the probe received, the reported "pi" state must be one the app recognises.
        if (!piAppStateFromRaw(status["pi"].get<std::string>())) std::abort();
    }
    return 0;
}
