/*
 * Parses the app's options into a CommandLine and returns either the filled options or the message
 * for the first error found. Port values go through parsePort, and a final check rejects a bridge
 * port equal to the relay port.
 */
#include "app/bridge/CommandLine.h"

#include <charconv>

namespace ferrowave {

namespace {
std::optional<std::uint16_t> parsePort(const std::string& s) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars rejects signs and leading spaces, and the end check rejects trailing text: "80x"
    // fails, as do "0", "70000", and values too large for unsigned.
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}
}  // namespace

std::string usageText() {
    return "Usage: Ferrowave [--wifi-environment FILE] [--port N] [--relay-port N]\n"
           "\n"
           "  --wifi-environment FILE  use the simulated radio described by FILE (JSON)\n"
           "                           instead of the machine's Wi-Fi interface\n"
           "  --port N                 serve the loopback bridge on 127.0.0.1:N (default 7099)\n"
           "  --relay-port N           serve the WLAN Pi relay on 127.0.0.1:N (default 7098)\n"
           "  --help                   show this text\n"
           "  --version                show the version\n";
}

CommandLineResult parseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The lambda takes the next argument by advancing i, so "--port 80" uses two slots; it
        // gives nothing when the option is last.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // Help and version only set flags, and parsing goes on, so a later bad option still
        // returns an error.
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--wifi-environment") {
            auto v = value();
            if (!v || v->empty()) return {std::nullopt, "--wifi-environment needs a file"};
            out.wifiEnvironment = *v;
        } else if (a == "--port" || a == "--relay-port") {
            auto v = value();
            auto port = v ? parsePort(*v) : std::nullopt;
            if (!port) return {std::nullopt, a + " needs a port number from 1 to 65535"};
            (a == "--port" ? out.port : out.relayPort) = *port;
        } else {
            return {std::nullopt, "unknown option: " + a};
        }
    }
    // Example: "--port 9000 --relay-port 9000" is refused here.
    if (out.port == out.relayPort) {
        // Named here: the relay would otherwise only find its port taken by the bridge.
        return {std::nullopt, "the bridge (--port) and the WLAN Pi relay (--relay-port) are both given port " +
                                  std::to_string(out.port) + "; each needs a port of its own"};
    }
    return {out, {}};
}

}  // namespace ferrowave
