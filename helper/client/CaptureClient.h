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
    // Where the installed helper listens, and what it must be: the installed helper program,
    // running as root (both build settings).
    static std::filesystem::path installedSocketPath() { return FERROWAVE_HELPER_SOCKET; }
    static PeerRequirement installedHelper() { return {FERROWAVE_HELPER_EXECUTABLE, 0}; }
    // The group whose members the helper serves (a build setting).
    static std::string helperGroup() { return FERROWAVE_HELPER_GROUP; }

    // Connects and checks that the other end is the helper it should be before anything of
    // ours crosses: only the required user can have put the socket where it is (it and every
    // folder above it are that user's and no one else can write to them), the socket's
    // credentials name that user, and so does every answer (the kernel attaches the sender's
    // credentials). The helper's program is not judged: an ordinary user cannot read root's
    // /proc. Nothing (with `error` saying why) when it cannot connect, the peer fails the
    // requirement or the helper refuses this user; a refusal's `error` is the text for the user.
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
    // The helper has closed its end while no call was under way (it ended or was restarted).
    bool interrupted() const;
    // How long a call waits for its answer; restoring Wi-Fi takes a few seconds.
    void setReplyTimeout(std::chrono::milliseconds t) { timeout_ = t; }

private:
    explicit CaptureClient(UniqueFd socket) : socket_(std::move(socket)) {}
    std::optional<Json> call(const Request& request, int descriptor = -1);
    // Whether an answer comes from the helper that passed the check at connect.
    bool fromHelper(const Incoming& in);
    // Keeps the text of a refusal that came from the helper.
    void noteRefusal(const Incoming& in);

    UniqueFd socket_;
    // The helper process that passed the check; every answer must come from it.
    std::optional<pid_t> helperPid_;
    PeerRequirement requirement_;
    std::string refusal_;
    std::chrono::milliseconds timeout_{30000};
};

}  // namespace ferrowave::capture
