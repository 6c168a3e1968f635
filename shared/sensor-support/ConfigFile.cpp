#include "shared/sensor-support/ConfigFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "common/FileRead.h"
#include "common/Json.h"
#include "platform/paths/Paths.h"

namespace ferrowave::sensor {
namespace fs = std::filesystem;

ConfigFile::Failure ConfigFile::Failure::system(std::string operation, std::int32_t errorNumber) {
    std::string text = "Configuration " + operation + " failed (" + std::to_string(errorNumber) + ").";
    return Failure(Kind::system, std::move(operation), errorNumber, text);
}

ConfigFile::Failure ConfigFile::Failure::invalidObject() {
    return Failure(Kind::invalidObject, {}, 0, "The sensor configuration is not a valid JSON object.");
}

ConfigFile::Failure ConfigFile::Failure::unownedKey() {
    return Failure(Kind::unownedKey, {}, 0, "The configuration update contains a key owned by another component.");
}

const std::set<std::string>& ConfigFile::keys(Owner owner) {
    static const std::set<std::string> sensorKeys{"lastSpeedAt"};
    static const std::set<std::string> appKeys{"allowRemoteScans", "scanIntervalMinutes", "lastEnvScanAt",
                                               "sendReadings"};
    static const std::set<std::string> pairingKeys{"apiBase", "token"};
    switch (owner) {
        case Owner::sensor: return sensorKeys;
        case Owner::app: return appKeys;
        case Owner::pairing: break;
    }
    return pairingKeys;
}

const ConfigFile::FileCalls& ConfigFile::liveCalls() {
    static const FileCalls calls{::write, ::fsync, ::rename};
    return calls;
}

fs::path ConfigFile::defaultPath() { return paths::sensorConfigDir() / "config.json"; }

namespace {

// Far above any real configuration; a larger file is damaged, and is never read whole.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

// A FIFO or device in the file's place is refused at once: a read would block the caller (the
// application's poller, the agent's run) for ever.
std::string readWhole(const fs::path& path, bool& missing) {
    missing = false;
    FileRead r = readRegularFile(path, kMaxConfigBytes);
    if (r.fault == FileReadFault::missing) {
        missing = true;
        return {};
    }
    if (!r.contents) {
        const int error = r.fault == FileReadFault::tooLarge ? EFBIG : r.fault == FileReadFault::notRegular ? EINVAL : EIO;
        throw std::system_error(error, std::generic_category(), "Configuration read of " + path.string() + " " + r.message);
    }
    return std::move(*r.contents);
}

// Creates missing folders one by one with mode 0700 (the umask may take bits away; the
// caller sets the final folder's mode explicitly).
void createFolders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw fs::filesystem_error("cannot create folder", partial, std::error_code(errno, std::generic_category()));
    }
    if (!fs::is_directory(folder, ec))
        throw fs::filesystem_error("cannot create folder", folder, std::error_code(ENOTDIR, std::generic_category()));
}

std::string upperUuid() {
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        std::uint32_t v = rd();
        for (int j = 0; j < 4; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

// Holds the exclusive lock and its descriptor; releasing unlocks before closing.
class HeldLock {
public:
    explicit HeldLock(int fd) : fd_(fd) {}
    ~HeldLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

}  // namespace

Json ConfigFile::read() const {
    bool missing = false;
    std::string text = readWhole(url_, missing);
    if (missing) return Json::object();
    auto parsed = parseJson(text);
    // The top level must be an object or an array to be JSON text at all; a bare scalar is
    // reported like any other text that is not a JSON document.
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        throw std::runtime_error("The sensor configuration file is not valid JSON.");
    if (!parsed->is_object()) throw Failure::invalidObject();
    return std::move(*parsed);
}

void ConfigFile::update(const std::map<std::string, Json>& values, Owner owner) {
    const auto& allowed = keys(owner);
    for (const auto& [key, value] : values)
        if (!allowed.count(key)) throw Failure::unownedKey();
    mutate([&](Json& object) {
        for (const auto& [key, value] : values) object[key] = value;
    });
}

void ConfigFile::pair(const std::string& apiBase, const std::string& token) {
    mutate([&](Json& object) {
        object["apiBase"] = apiBase;
        object["token"] = token;
        if (!object.contains("allowRemoteScans")) object["allowRemoteScans"] = true;
        if (!object.contains("sendReadings")) object["sendReadings"] = true;
    });
}

void ConfigFile::mutate(const std::function<void(Json&)>& change) {
    const fs::path folder = url_.parent_path().empty() ? fs::path(".") : url_.parent_path();
    createFolders(folder);
    if (::chmod(folder.c_str(), 0700) != 0) throw Failure::system("directory permissions", errno);

    const fs::path lockPath = folder / "config.lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw Failure::system("lock open", errno);
    if (::fchmod(lockFd, 0600) != 0) {
        int err = errno;
        ::close(lockFd);
        throw Failure::system("lock permissions", err);
    }
    // flock, not fcntl: its lock belongs to the open file description, so two descriptors of
    // one process exclude each other as two processes do.
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(lockFd);
        throw Failure::system("lock", err);
    }
    HeldLock held(lockFd);

    Json object = read();
    change(object);
    const std::string bytes = object.dump();  // compact; nlohmann's object keeps keys sorted

    const fs::path tmpPath = folder / (".config-" + upperUuid() + ".tmp");
    int tmpFd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmpFd < 0) throw Failure::system("temporary file", errno);

    auto cleanup = [&] {
        ::close(tmpFd);
        ::unlink(tmpPath.c_str());  // after a rename the name is gone; that failure is fine
    };
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = calls_->write(tmpFd, bytes.data() + offset, bytes.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            cleanup();
            throw Failure::system("write", err);
        }
        offset += static_cast<std::size_t>(n);
    }
    if (calls_->fsync(tmpFd) != 0) {
        int err = errno;
        cleanup();
        throw Failure::system("sync", err);
    }
    if (calls_->rename(tmpPath.c_str(), url_.c_str()) != 0) {
        int err = errno;
        cleanup();
        throw Failure::system("rename", err);
    }
    cleanup();
}

}  // namespace ferrowave::sensor
