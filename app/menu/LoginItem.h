#pragma once
// "Start at login": the XDG autostart entry of this program. The package installs its entry in
// the system's autostart folder; the user's own folder holds an entry of the same name that
// overrides it, written whole to switch on and with "Hidden=true" to switch off, as the desktop
// reads autostart entries.
#include <filesystem>
#include <string>
#include <vector>

namespace ferrowave {

class LoginItem {
public:
    // The name the package gives its desktop entry (packaging/desktop).
    static constexpr const char* entryName = "com.quillfen.Ferrowave.desktop";

    // `home` is the user's home (the paths module's in the program); `program` what the entry
    // runs; `systemDirs` the system's autostart folders, most important first.
    LoginItem(std::filesystem::path home, std::string program,
              std::vector<std::filesystem::path> systemDirs = systemAutostartDirs());

    // The folders of XDG_CONFIG_DIRS (/etc/xdg when unset), each with "autostart" appended.
    static std::vector<std::filesystem::path> systemAutostartDirs();

    // The user's entry, which overrides a system entry of the same name.
    std::filesystem::path entryFile() const;
    // The entry of earlier versions, under a name of its own.
    std::filesystem::path oldEntryFile() const;
    // On when the entry the desktop would use (the user's, else the first system folder's that
    // has one) is there, not hidden and its TryExec program exists, or an earlier version's entry
    // is. Reads at most a few KiB a file and never waits on a FIFO or device in an entry's place.
    bool enabled() const;
    // Writes the user's entry, switched on or hidden, and removes an earlier version's entry; a
    // failure is thrown as std::system_error with the reason.
    void setEnabled(bool on) const;

    // The entry's Exec value for `program`, quoted as the desktop-entry format asks.
    static std::string execLine(const std::string& program);

private:
    std::filesystem::path home_;
    std::string program_;
    std::vector<std::filesystem::path> systemDirs_;
};

}  // namespace ferrowave
