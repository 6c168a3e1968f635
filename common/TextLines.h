#pragma once
// The lines of a program's output or a small text file, as views into it: split at "\n", empty
// lines left out. One splitter for every reader of command output.
#include <string_view>
#include <vector>

namespace ferrowave {

inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace ferrowave
