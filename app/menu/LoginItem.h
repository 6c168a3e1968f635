#pragma once
// "Start at login": an XDG autostart entry for this program in the user's ~/.config/autostart,
// which every desktop that follows the autostart convention runs at login.
#include <filesystem>
#include <string>

namespace ferrowave {

class LoginItem {
public:
    // `home` is the user's home (the paths module's in the program); `program` what the entry runs.
    LoginItem(std::filesystem::path home, std::string program);

    std::filesystem::path entryFile() const;
    // On when our entry is there and not hidden. Reads at most a few KiB and never waits on a
    // FIFO or device standing in the entry's place.
    bool enabled() const;
    // Writes or removes the entry; a failure is thrown as std::system_error with the reason.
    void setEnabled(bool on) const;

    // The entry's Exec value for `program`, quoted as the desktop-entry format asks.
    static std::string execLine(const std::string& program);

private:
    std::filesystem::path home_;
    std::string program_;
};

}  // namespace ferrowave
