#pragma once
// The store of the WLAN Pi's bearer token, the one credential the bridge keeps.
#include <optional>
#include <stdexcept>
#include <string>

namespace ferrowave {

class PiTokenStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PiTokenStore {
public:
    virtual ~PiTokenStore() = default;
    // The stored token; nothing when there is none or it cannot be read without asking the user.
    virtual std::optional<std::string> load() = 0;
    // Throws PiTokenStoreError; a failed save leaves the previous token as it was.
    virtual void save(const std::string& token) = 0;
    // Never reports; a missing token is no error.
    virtual void remove() = 0;
};

// The token as one item of the user's Secret Service keyring (service
// "com.quillfen.ferrowave.wlanpi", account "bearer"). It never asks the user anything: a locked
// or absent keyring reads as no token, and saving into one fails.
class SecretServicePiTokenStore final : public PiTokenStore {
public:
    SecretServicePiTokenStore() = default;
    std::optional<std::string> load() override;
    void save(const std::string& token) override;
    void remove() override;

private:
    const std::string service_ = "com.quillfen.ferrowave.wlanpi";
    const std::string account_ = "bearer";
};

}  // namespace ferrowave
