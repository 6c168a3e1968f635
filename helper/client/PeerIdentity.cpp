#include "helper/client/PeerIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace ferrowave::capture {

namespace fs = std::filesystem;

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::optional<std::vector<gid_t>> peerGroups(int socket) {
    // The kernel says how much room it needs when the first guess is too small.
    std::vector<gid_t> groups(64);
    for (int round = 0; round < 2; ++round) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE || len / sizeof(gid_t) > 65536) return std::nullopt;
        groups.resize(len / sizeof(gid_t));
    }
    return std::nullopt;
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

namespace {

// What `read` finds out about process `pid`, or nothing when it finds nothing or the pid came to
// name another process meanwhile (its start time changed).
template <typename Read>
auto ofSameProcess(pid_t pid, const fs::path& proc, Read read) -> decltype(read()) {
    auto before = processStartTime(pid, proc);
    if (!before) return std::nullopt;
    auto found = read();
    auto after = processStartTime(pid, proc);
    if (!found || !after || *after != *before) return std::nullopt;
    return found;
}

}  // namespace

std::optional<FileIdentity> processExecutable(pid_t pid, const fs::path& proc) {
    return ofSameProcess(pid, proc, [&]() -> std::optional<FileIdentity> {
        // stat() through the link reaches the very file the process runs, whatever name it has
        // in the process's own mount namespace.
        auto exe = identityOf(proc / std::to_string(pid) / "exe");
        if (!exe || !S_ISREG(exe->mode)) return std::nullopt;
        return exe;
    });
}

std::string checkPeer(int socket, const PeerRequirement& requirement) {
    auto cred = peerCredentials(socket);
    if (!cred) return "no peer credentials";
    if (requirement.uid && cred->uid != *requirement.uid) return "peer runs as uid " + std::to_string(cred->uid);
    auto exe = processExecutable(cred->pid);
    if (!exe) return "peer program unknown";
    auto expected = identityOf(requirement.executable);
    if (!expected) return "no program at " + requirement.executable.string();
    // The same file, whatever it is called where the peer looks: a bind mount over the
    // application's path, or a copy of it, is another file.
    if (exe->device != expected->device || exe->inode != expected->inode)
        return "peer runs another program than " + requirement.executable.string();
    return "";
}

bool peerProgramReplaced(int socket, const PeerRequirement& requirement) {
    auto cred = peerCredentials(socket);
    if (!cred) return false;
    if (requirement.uid && cred->uid != *requirement.uid) return false;
    // The kernel names a file by where it really is, links resolved.
    std::error_code ec;
    const fs::path installed = fs::weakly_canonical(requirement.executable, ec);
    auto current = identityOf(installed);
    if (ec || !current) return false;
    const fs::path proc = "/proc";
    auto running = ofSameProcess(cred->pid, proc, [&]() -> std::optional<std::pair<fs::path, FileIdentity>> {
        const fs::path link = proc / std::to_string(cred->pid) / "exe";
        std::error_code linkError;
        fs::path name = fs::read_symlink(link, linkError);
        auto exe = identityOf(link);
        if (linkError || !exe) return std::nullopt;
        return std::make_pair(std::move(name), *exe);
    });
    if (!running) return false;
    const auto& [name, exe] = *running;
    // Only a file gone from the path was replaced: a file mounted over the path in the peer's own
    // namespace is named by the path alone and stays another program. (Were its source deleted
    // too, it would hear the words meant for an updated program, and gain nothing by them.)
    return name.string() == installed.string() + " (deleted)" &&
           (exe.device != current->device || exe.inode != current->inode);
}

std::string checkMembership(int socket, std::optional<gid_t> group) {
    auto cred = peerCredentials(socket);
    if (!cred) return "no peer credentials";
    if (cred->uid == 0) return "";
    if (!group) return "only root may use the helper";
    if (cred->gid == *group) return "";
    auto groups = peerGroups(socket);
    if (groups && std::find(groups->begin(), groups->end(), *group) != groups->end()) return "";
    return "uid " + std::to_string(cred->uid) + " does not hold the group";
}

namespace {

// Whether the group database lists `user` in `groupName`, as its primary group or a member.
bool listedInGroup(const std::string& groupName, uid_t user) {
    std::vector<char> buf(16384);
    group gr{};
    group* g = nullptr;
    if (::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &g) != 0 || g == nullptr) return false;
    const gid_t gid = g->gr_gid;
    std::vector<std::string> members;
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* p = nullptr;
    if (::getpwuid_r(user, &pw, pbuf.data(), pbuf.size(), &p) != 0 || p == nullptr) return false;
    return p->pw_gid == gid || std::find(members.begin(), members.end(), std::string(p->pw_name)) != members.end();
}

}  // namespace

namespace {
constexpr std::string_view kRefusal = "The recording helper refused this user: ";
}  // namespace

bool isRefusal(std::string_view text) {
    return text.substr(0, kRefusal.size()) == kRefusal || text == kReplacedProgramRefusal;
}

std::string refusalMessage(const std::string& groupName, std::optional<uid_t> user) {
    std::string text = std::string(kRefusal) + "add it to the group " + groupName + ".";
    if (user && listedInGroup(groupName, *user))
        text += " It is in the group already and holds it after logging out and in again.";
    return text;
}

std::string checkSocketPlacement(const fs::path& socketPath, uid_t owner) {
    if (!socketPath.is_absolute()) return "socket path not absolute: " + socketPath.string();
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0) return "no socket at " + socketPath.string();
    if (!S_ISSOCK(st.st_mode)) return socketPath.string() + " is not a socket";
    if (st.st_uid != owner) return socketPath.string() + " belongs to uid " + std::to_string(st.st_uid);
    // Up to the root, each folder as it is (a link among them is refused: lstat sees the link).
    fs::path folder = socketPath.lexically_normal().parent_path();
    for (;;) {
        if (::lstat(folder.c_str(), &st) != 0) return "cannot inspect " + folder.string();
        if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
        if (st.st_uid != owner) return folder.string() + " belongs to uid " + std::to_string(st.st_uid);
        // A folder its group or anyone may write to lets them put another socket in its place.
        // The sticky bit (/tmp) keeps them from renaming or removing what root put there.
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        const bool othersWrite = (st.st_mode & (S_IWOTH | S_IWGRP)) != 0;
        if (othersWrite && !sticky) return folder.string() + " can be written by others";
        if (folder == folder.root_path()) break;
        folder = folder.parent_path();
    }
    return "";
}

}  // namespace ferrowave::capture
