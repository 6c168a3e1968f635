#pragma once
// Reading a connected WLAN Pi's bearer token from its rendezvous file over SSH.
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// mode against known host keys only, within an overall time bound.
class SSHPiCredentialReader final : public PiCredentialReader {
public:
    struct Settings {
        std::string program = "/usr/bin/ssh";
        // Hosts it may ask; empty means the hosts of the Pi's bases.
        std::vector<std::string> allowedHosts;
        // Where ".ssh" is looked for; empty means the user's home.
        std::filesystem::path home;
        std::int64_t timeoutMs = 12000;
    };

    SSHPiCredentialReader();
    explicit SSHPiCredentialReader(Settings settings);

    std::optional<std::string> token(const std::string& host) override;
    // The ssh argument vector for `host` (without the program).
    std::vector<std::string> arguments(const std::string& host) const;

private:
    Settings settings_;
};

}  // namespace ferrowave
