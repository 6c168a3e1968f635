#pragma once
// Reading a connected WLAN Pi's bearer token from its rendezvous file over SSH.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowave {

class PiCredentialReader {
public:
    virtual ~PiCredentialReader() = default;
    // The token the Pi at `host` offers; nothing on any failure.
    virtual std::optional<std::string> token(const std::string& host) = 0;
};

inline constexpr std::size_t kMaxRendezvousBytes = 8192;

// The token of a rendezvous file: a JSON object whose "protocol" is "vrn-wlanpi-rendezvous/1",
// whose "port" is the integer 7098 and whose "token" is 32 to 256 of A-Z a-z 0-9 _ -.
// Nothing for anything else, more than 8192 bytes included.
std::optional<std::string> parseRendezvous(std::string_view text);

// A token as the Pi issues them (also what the rendezvous file must hold).
bool validRendezvousToken(std::string_view token);

// Fetches the rendezvous file with the system's SSH client as the Pi's user "wlanpi", in batch
// mode against known host keys only, within an overall time bound. Like every call to the Pi it
// goes only over the USB link: without one, ssh is not run, and with one it is bound to the
// link's interface, so it can never leave by the default route for another host at that address.
class SSHPiCredentialReader final : public PiCredentialReader {
public:
    struct Settings {
        std::string program = "/usr/bin/ssh";
        // Hosts it may ask; empty means the hosts of the Pi's bases.
        std::vector<std::string> allowedHosts;
        // Where ".ssh" is looked for; empty means the user's home.
        std::filesystem::path home;
        std::int64_t timeoutMs = 12000;
        // The interface a connection to a host must use; nothing when no USB link carries it.
        // Absent: the USB link's interface (piLinkInterfaceFor).
        std::function<std::optional<std::string>(const std::string& host)> route;
    };

    SSHPiCredentialReader();
    explicit SSHPiCredentialReader(Settings settings);

    std::optional<std::string> token(const std::string& host) override;
    // The ssh argument vector for `host` bound to `interface` (without the program).
    std::vector<std::string> arguments(const std::string& host, const std::string& interface) const;

private:
    Settings settings_;
};

}  // namespace ferrowave
