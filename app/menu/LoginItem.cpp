#include "app/menu/LoginItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/FileRead.h"

namespace ferrowave {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of `key` in the entry's "[Desktop Entry]" group; localised variants are other keys.
std::optional<std::string> entryValue(std::string_view text, std::string_view key) {
    bool inGroup = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = trim(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
        return std::string(trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

bool executable(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

// Whether the desktop starts what an existing entry names.
bool startsAtLogin(std::string_view text) {
    if (entryValue(text, "Hidden") == "true") return false;
    if (entryValue(text, "X-GNOME-Autostart-enabled") == "false") return false;
    if (auto tryExec = entryValue(text, "TryExec"); tryExec && !executable(*tryExec)) return false;
    return true;
}

void writeAtomically(const fs::path& file, const std::string& text) {
    fs::path temp = file;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Writing " + temp.string());
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = errno ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "Writing " + file.string());
    }
}

}  // namespace

LoginItem::LoginItem(fs::path home, std::string program, std::vector<fs::path> systemDirs)
    : home_(std::move(home)), program_(std::move(program)), systemDirs_(std::move(systemDirs)) {}

std::vector<fs::path> LoginItem::systemAutostartDirs() {
    // Relative folders in the list are not part of it; an empty or unset list means /etc/xdg.
    std::vector<fs::path> dirs;
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = value ? value : "";
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') dirs.push_back(fs::path(std::string(dir)) / "autostart");
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    if (dirs.empty()) dirs.push_back("/etc/xdg/autostart");
    return dirs;
}

fs::path LoginItem::entryFile() const { return home_ / ".config" / "autostart" / entryName; }
fs::path LoginItem::oldEntryFile() const { return home_ / ".config" / "autostart" / "ferrowave.desktop"; }

bool LoginItem::enabled() const {
    // The user's entry wins over the system's of the same name; the first system folder that has
    // one wins over the later ones. Something there that is not a readable file is no entry.
    std::optional<std::string> entry;
    for (const fs::path& file : [&] {
             std::vector<fs::path> files{entryFile()};
             for (const auto& dir : systemDirs_) files.push_back(dir / entryName);
             return files;
         }()) {
        auto read = readRegularFile(file, kMaxEntryBytes);
        if (read.contents) {
            entry = std::move(read.contents);
            break;
        }
    }
    if (entry && startsAtLogin(*entry)) return true;
    auto old = readRegularFile(oldEntryFile(), kMaxEntryBytes);
    return old.contents && startsAtLogin(*old.contents);
}

std::string LoginItem::execLine(const std::string& program) {
    // Inside double quotes the format reserves '"', '`', '$' and '\'; a field code starts with '%'.
    // The whole value is then a string value, whose own escape for a backslash is doubled again.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

void LoginItem::setEnabled(bool on) const {
    const fs::path file = entryFile();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::system_error(ec, "Creating " + file.parent_path().string());
    for (char c : program_)
        if (c == '\n' || c == '\r') throw std::system_error(std::make_error_code(std::errc::invalid_argument), program_);
    // Switched off, the user's entry stays as a hidden one, so that the system's entry of the
    // same name does not start the program either.
    const std::string text = "[Desktop Entry]\nType=Application\nName=Ferrowave\nExec=" + execLine(program_) +
                             "\nTerminal=false\n" +
                             (on ? "X-GNOME-Autostart-enabled=true\n" : "Hidden=true\n");
    writeAtomically(file, text);
    // An earlier version's entry would start a second copy beside this one.
    fs::remove(oldEntryFile(), ec);
    if (ec) throw std::system_error(ec, "Removing " + oldEntryFile().string());
}

}  // namespace ferrowave
