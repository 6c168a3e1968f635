#include "helper/client/CaptureClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrowave::capture {

std::unique_ptr<CaptureClient> CaptureClient::connect(const std::filesystem::path& socketPath,
                                                      const PeerRequirement& helper, std::string* error) {
    auto say = [&](std::string why) {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.empty() || path.size() >= sizeof addr.sun_path) return say("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // No helper there at all is not a refusal: it is a helper that cannot be reached.
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) return say("cannot connect to " + path + ": " + std::strerror(errno));
    if (helper.uid) {
        if (std::string why = checkSocketPlacement(socketPath, *helper.uid); !why.empty())
            return say("helper refused: " + why);
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return say("no socket");
    // Before connecting: the helper may speak first (a refusal), and what it sends must carry
    // its credentials too.
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return say("no credentials passing");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The socket is the helper's group's: anyone else may not even connect.
        if (errno == EACCES || errno == EPERM) return say(refusalMessage(helperGroup(), ::getuid()));
        return say("cannot connect to " + path + ": " + std::strerror(errno));
    }
    // Under socket activation the socket's own credentials are systemd's, root as well.
    auto owner = peerCredentials(fd.get());
    if (!owner) return say("helper refused: no peer credentials");
    if (helper.uid && owner->uid != *helper.uid) return say("helper refused: socket of uid " + std::to_string(owner->uid));
    std::unique_ptr<CaptureClient> client(new CaptureClient(std::move(fd)));
    client->requirement_ = helper;
    if (!client->helperVersion()) return say(client->refusal_.empty() ? "no answer from the helper" : client->refusal_);
    return client;
}

std::optional<Json> CaptureClient::call(const Request& request, int descriptor) {
    if (!socket_) return std::nullopt;
    if (!sendMessage(socket_.get(), encodeRequest(request), descriptor)) {
        // A helper that refuses us says so and closes at once: its words may be waiting.
        Incoming in;
        if (readMessage(socket_.get(), in, 0, 1000, 0) == ReadStatus::message) noteRefusal(in);
        socket_.reset();
        return std::nullopt;
    }
    Incoming in;
    const int wait = static_cast<int>(timeout_.count());
    if (readMessage(socket_.get(), in, wait, wait, 0) != ReadStatus::message) {
        socket_.reset();
        return std::nullopt;
    }
    const bool trusted = fromHelper(in);
    auto values = trusted ? decodeReply(request.method, in.body) : std::nullopt;
    if (!values) {
        if (trusted) noteRefusal(in);
        socket_.reset();
    }
    return values;
}

void CaptureClient::noteRefusal(const Incoming& in) {
    // The helper says why it will not serve us; that text is for the user.
    if (!fromHelper(in)) return;
    if (auto refused = decodeRefusal(in.body)) refusal_ = *refused;
}

bool CaptureClient::fromHelper(const Incoming& in) {
    if (!in.sender) return false;
    // The first answer fixes the process; every later one must come from it.
    if (helperPid_) return in.sender->pid == *helperPid_;
    if (requirement_.uid && in.sender->uid != *requirement_.uid) {
        refusal_ = "helper refused: answer from uid " + std::to_string(in.sender->uid);
        return false;
    }
    helperPid_ = in.sender->pid;
    return true;
}

std::optional<std::int64_t> CaptureClient::helperVersion() {
    auto v = call({Method::helperVersion, {}});
    if (!v) return std::nullopt;
    return (*v)[0].get<std::int64_t>();
}

std::optional<std::optional<std::string>> CaptureClient::startCapture(const StartArguments& arguments, int outputFd) {
    if (outputFd < 0) return std::nullopt;
    auto v = call({Method::startCapture, arguments}, outputFd);
    if (!v) return std::nullopt;
    if ((*v)[0].is_null()) return std::optional<std::string>();
    return std::optional<std::string>((*v)[0].get<std::string>());
}

bool CaptureClient::stopCapture() { return call({Method::stopCapture, {}}).has_value(); }

std::optional<Json> CaptureClient::status() {
    auto v = call({Method::status, {}});
    if (!v) return std::nullopt;
    return (*v)[0];
}

std::optional<bool> CaptureClient::restoreWiFi() {
    auto v = call({Method::restoreWiFi, {}});
    if (!v) return std::nullopt;
    return (*v)[0].get<bool>();
}

bool CaptureClient::acknowledgeRecovery() { return call({Method::acknowledgeRecovery, {}}).has_value(); }

bool CaptureClient::interrupted() const {
    if (!socket_) return false;
    pollfd p{socket_.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) return true;
    // Between calls nothing is due from the helper: anything readable is the end of its stream,
    // or stray bytes that the next answer could not be told apart from; either way the
    // connection is spent.
    char byte;
    ssize_t n = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace ferrowave::capture
