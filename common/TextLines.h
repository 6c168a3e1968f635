#pragma once
// The lines of a program's output or a small text file, as views into it: split at "\n", empty
// lines left out. One splitter for every reader of command output and of fields between
// separators, and one rule for which line of systemctl's error output says what went wrong.
#include <string_view>
#include <vector>

namespace ferrowave {

// The non-empty pieces of `text` between `separator`s.
inline std::vector<std::string_view> splitPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

inline std::vector<std::string_view> splitLines(std::string_view text) { return splitPieces(text, '\n'); }

// The lines as a person reads them: trailing blanks and carriage returns gone, and the lines left
// empty by that left out.
inline std::vector<std::string_view> trimmedLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : splitLines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// systemctl's complaint: its own "Failed to …" line, else the last line. Around the "Failed to …"
// line come its progress and its hint at the logs, all on standard error: systemd 252's
// `enable --now` says "Created symlink …" (the enable done) before "Failed to start …" (the start
// refused) and "See user logs and 'systemctl --user status …' for details." after it. Trailing
// blanks and carriage returns go; empty when there is no line.
inline std::string_view systemctlComplaint(std::string_view errorOutput) {
    std::string_view last;
    for (std::string_view line : trimmedLines(errorOutput)) {
        if (line.substr(0, 10) == "Failed to ") return line;
        last = line;
    }
    return last;
}

}  // namespace ferrowave
