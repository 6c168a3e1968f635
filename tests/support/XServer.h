// An X server of a test's own (Xvfb). The server picks a free display itself and names it once it
// accepts connections: a number chosen by the test could meet another test's server started at
// the same moment, or a socket left behind by a server that was killed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace ferrowave::test {

struct XServer {
    std::unique_ptr<ChildProcess> process;
    std::string display;  // ":N", empty when the server named none
};

// Xvfb with `args` (screen, listeners, -auth ...) besides the display it picks.
XServer startXvfb(const std::vector<std::string>& args);

// Writes an authority file holding one cookie for every display of this machine, for a server
// started with "-auth FILE" before its display number is known; clients read it as XAUTHORITY.
void writeWildcardCookie(const std::filesystem::path& file);

}  // namespace ferrowave::test
