#pragma once
// The application's half of the helper protocol: one connection, six calls, each answered in
// order. A call that gets no well-formed answer (the helper went away, answered nonsense or
// took too long) gives nothing and leaves the connection closed; the caller treats it as a
// lost helper.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/Json.h"
#include "helper/client/PeerIdentity.h"
#include "helper/client/Protocol.h"
#include "helper/client/Wire.h"

namespace ferrowave::capture {

class CaptureClient {
public:
    // Connects and checks that the listener is the helper it should be; nothing (with `error`
    // saying why) when it cannot connect or the peer fails the requirement.
    static std::unique_ptr<CaptureClient> connect(const std::filesystem::path& socketPath,
                                                  const PeerRequirement& helper, std::string* error = nullptr);

    std::optional<std::int64_t> helperVersion();
    // The outer nothing: no answer. The inner nothing: the capture was started; else its code.
    std::optional<std::optional<std::string>> startCapture(const StartArguments& arguments, int outputFd);
    bool stopCapture();
    std::optional<Json> status();
    std::optional<bool> restoreWiFi();
    bool acknowledgeRecovery();

    bool connected() const { return static_cast<bool>(socket_); }
    // How long a call waits for its answer; restoring Wi-Fi takes a few seconds.
    void setReplyTimeout(std::chrono::milliseconds t) { timeout_ = t; }

private:
    explicit CaptureClient(UniqueFd socket) : socket_(std::move(socket)) {}
    std::optional<Json> call(const Request& request, int descriptor = -1);

    UniqueFd socket_;
    std::chrono::milliseconds timeout_{30000};
};

}  // namespace ferrowave::capture
