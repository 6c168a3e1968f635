/*
 * Reads a connected WLAN Pi's bearer token by running the system's ssh client to print the Pi's
 * rendezvous file, then accepting the output only if it parses as a valid rendezvous object.
 * token() checks the host against the allow-list, asks the route function for the USB-link
 * interface, and builds the argument vector with arguments(). It then runs ssh with a time bound
 * and an output cap and hands the output to parseRendezvous(). The constructors fill an empty host
 * list and a missing route with the Pi's defaults, so every later call sees both set.
 */
#include "app/pi/PiCredentialReader.h"

#include <algorithm>
#include <system_error>

#include "app/pi/PiLink.h"
#include "app/pi/PiSettings.h"
#include "common/Json.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"

namespace ferrowave {

// Length is checked first, so text of 31 or 257 characters is refused without scanning it.
bool validRendezvousToken(std::string_view token) {
    if (token.size() < 32 || token.size() > 256) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> parseRendezvous(std::string_view text) {
    // The size cap comes before parsing, so oversized ssh output is never handed to the JSON
    // parser.
    if (text.size() > kMaxRendezvousBytes) return std::nullopt;
    const auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto protocol = parsed->find("protocol");
    if (protocol == parsed->end() || !protocol->is_string() || protocol->get<std::string>() != "vrn-wlanpi-rendezvous/1")
        return std::nullopt;
    const auto port = parsed->find("port");
    if (port == parsed->end() || !port->is_number_integer()) return std::nullopt;
    // The JSON library may hold an integer as signed or unsigned, so each form is compared to 7098
    // in its own type.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() != 7098 : port->get<std::int64_t>() != 7098)
        return std::nullopt;
    const auto token = parsed->find("token");
    if (token == parsed->end() || !token->is_string()) return std::nullopt;
    std::string value = token->get<std::string>();
    if (!validRendezvousToken(value)) return std::nullopt;
    return value;
}

SSHPiCredentialReader::SSHPiCredentialReader() : SSHPiCredentialReader(Settings{}) {}

SSHPiCredentialReader::SSHPiCredentialReader(Settings settings) : settings_(std::move(settings)) {
    if (settings_.allowedHosts.empty()) settings_.allowedHosts = piBaseHosts(defaultPiBases());
    if (!settings_.route) settings_.route = [](const std::string& host) { return piLinkInterfaceFor(host); };
}

std::vector<std::string> SSHPiCredentialReader::arguments(const std::string& host, const std::string& interface) const {
    std::vector<std::string> args{
        "-o", "BatchMode=yes",         "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=3",
        "-o", "ConnectionAttempts=1",  "-o", "ServerAliveInterval=2",     "-o", "ServerAliveCountMax=1",
    };
    // Each key file that exists adds its own "-i" pair; the error_code form keeps an unreadable
    // ".ssh" from throwing and just skips that key.
    const auto home = settings_.home.empty() ? paths::home() : settings_.home;
    for (const char* name : {"vrn_walkora_ed25519", "vrn_wlanpi"}) {
        const auto key = home / ".ssh" / name;
        std::error_code ec;
        if (std::filesystem::exists(key, ec)) {
            args.push_back("-i");
            args.push_back(key.string());
        }
    }
    if (!interface.empty()) {
        // "-B" binds ssh to the link's interface, so the connection cannot go out by another
        // route.
        args.push_back("-B");
        args.push_back(interface);
    }
    args.push_back("wlanpi@" + host);
    // The remote command tries the system-wide rendezvous path first and falls back to the one in
    // the user's home.
    args.push_back("cat /var/lib/vrn-walkora/rendezvous.json 2>/dev/null || cat ~/.vrn-wlanpi/rendezvous.json");
    return args;
}

std::optional<std::string> SSHPiCredentialReader::token(const std::string& host) {
    // Only the Pi's own link addresses: the host ends up in ssh's destination argument.
    if (std::find(settings_.allowedHosts.begin(), settings_.allowedHosts.end(), host) == settings_.allowedHosts.end())
        return std::nullopt;
    const auto interface = settings_.route(host);
    // Without a USB-link interface for the host, ssh is never started.
    if (!interface) return std::nullopt;
    ProcessOptions options;
    options.timeoutMs = settings_.timeoutMs;
    options.maxOutput = kMaxRendezvousBytes;
    // Error output is kept apart so ssh's messages cannot mix into the JSON being parsed.
    options.separateErrorOutput = true;
    const auto result = runProcess(settings_.program, arguments(host, *interface), options);
    // A failed run yields nothing, and its output is not parsed.
    if (!result.ok()) return std::nullopt;
    return parseRendezvous(result.output);
}

}  // namespace ferrowave
