/*
 * Builds the version texts that log bundles report. The application version comes from macros
 * fixed at compile time. The system version comes from os-release files, read in the order given;
 * a file that is missing or names nothing passes the search on to the next, with uname as the last
 * resort.
 */
#include "shared/sensor-support/AgentVersion.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#ifndef FERROWAVE_APP_VERSION
// Left empty, installedAppVersion returns nothing, since composeAppVersion refuses an empty short
// version.
#define FERROWAVE_APP_VERSION ""
#endif
#ifndef FERROWAVE_APP_BUILD
#define FERROWAVE_APP_BUILD ""
#endif

namespace ferrowave::sensor {

// For example, "1.2" with build "45" gives "1.2 (45)", and "1.2" with no build gives "1.2".
std::optional<std::string> composeAppVersion(std::string_view shortVersion, std::string_view build) {
    if (shortVersion.empty()) return std::nullopt;
    std::string out(shortVersion);
    if (!build.empty()) {
        out += " (";
        out += build;
        out += ")";
    }
    return out;
}

std::optional<std::string> installedAppVersion() {
    return composeAppVersion(FERROWAVE_APP_VERSION, FERROWAVE_APP_BUILD);
}

std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < contents.size()) {
        std::size_t eol = contents.find('\n', pos);
        if (eol == std::string_view::npos) eol = contents.size();
        std::string_view line = contents.substr(pos, eol - pos);
        // On a last line without a newline, eol equals the size, so pos passes the end and the
        // loop stops.
        pos = eol + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        std::string_view raw = line.substr(eq + 1);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
        std::string value;
        char quote = 0;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            quote = raw.front();
            raw.remove_prefix(1);
            if (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
        }
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            // A backslash keeps the next character as it is, except inside single quotes, so
            // "a\"b" reads as a"b.
            if (c == '\\' && quote != '\'' && i + 1 < raw.size()) c = raw[++i];
            value.push_back(c);
        }
        found = std::move(value);  // a later assignment wins, as in a shell
    }
    return found;
}

std::string systemVersionText(const std::vector<std::filesystem::path>& osReleaseFiles) {
    for (const auto& file : osReleaseFiles) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string contents = ss.str();
        if (auto pretty = osReleaseValue(contents, "PRETTY_NAME"); pretty && !pretty->empty()) return *pretty;
        auto name = osReleaseValue(contents, "NAME");
        auto version = osReleaseValue(contents, "VERSION");
        // For example, NAME=Debian with VERSION="12" gives "Debian 12", and NAME alone is used
        // when VERSION is absent or empty.
        if (name && !name->empty()) return version && !version->empty() ? *name + " " + *version : *name;
    }
    utsname u{};
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

}  // namespace ferrowave::sensor
