#include "app/menu/LoginItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/FileRead.h"

namespace ferrowave {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
}

LoginItem::LoginItem(fs::path home, std::string program) : home_(std::move(home)), program_(std::move(program)) {}

fs::path LoginItem::entryFile() const { return home_ / ".config" / "autostart" / "ferrowave.desktop"; }

bool LoginItem::enabled() const {
    auto read = readRegularFile(entryFile(), kMaxEntryBytes);
    if (!read.contents) return false;
    // A user (or a settings tool) switches an entry off with Hidden=true instead of deleting it.
    std::string_view text = *read.contents;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return true;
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
    if (!on) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) throw std::system_error(ec, "Removing " + file.string());
        return;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::system_error(ec, "Creating " + file.parent_path().string());
    for (char c : program_)
        if (c == '\n' || c == '\r') throw std::system_error(std::make_error_code(std::errc::invalid_argument), program_);
    const std::string text = "[Desktop Entry]\nType=Application\nName=Ferrowave\nExec=" + execLine(program_) +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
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

}  // namespace ferrowave
