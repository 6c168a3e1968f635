#include "helper/client/PeerIdentity.h"

#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace ferrowave::capture {

namespace fs = std::filesystem;

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::optional<unsigned long long> processStartTime(pid_t pid, const fs::path& proc) {
    std::ifstream in(proc / std::to_string(pid) / "stat");
    if (!in) return std::nullopt;
    std::string stat;
    // The line is short; the name in parentheses is at most 16 bytes but may hold anything.
    std::getline(in, stat);
    if (stat.size() > 4096) return std::nullopt;
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the name: state is field 3, start time field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 20)
        return std::nullopt;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<fs::path> processExecutable(pid_t pid, const fs::path& proc) {
    auto before = processStartTime(pid, proc);
    if (!before) return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    auto after = processStartTime(pid, proc);
    if (!after || *after != *before) return std::nullopt;
    return exe;
}

std::string checkPeer(int socket, const PeerRequirement& requirement) {
    auto cred = peerCredentials(socket);
    if (!cred) return "no peer credentials";
    return checkProcess(cred->pid, cred->uid, requirement);
}

std::string checkProcess(pid_t pid, uid_t uid, const PeerRequirement& requirement) {
    if (requirement.uid && uid != *requirement.uid) return "peer runs as uid " + std::to_string(uid);
    auto exe = processExecutable(pid);
    if (!exe) return "peer program unknown";
    std::error_code ec;
    fs::path expected = fs::weakly_canonical(requirement.executable, ec);
    if (ec) expected = requirement.executable;
    // A program replaced on disk reads back as "<path> (deleted)" and fails here too.
    if (*exe != expected) return "peer program " + exe->string();
    return "";
}

}  // namespace ferrowave::capture
