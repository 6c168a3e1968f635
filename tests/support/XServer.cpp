#include "tests/support/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace ferrowave::test {

XServer startXvfb(const std::vector<std::string>& args) {
    XServer x;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return x;
    ::fcntl(ready[1], F_SETFD, 0);  // the server inherits the writing end
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1])};
    argv.insert(argv.end(), args.begin(), args.end());
    x.process = std::make_unique<ChildProcess>(argv);
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    for (char c; number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;)
        number += c;
    ::close(ready[0]);
    while (!number.empty() && number.back() == '\n') number.pop_back();
    if (!number.empty()) x.display = ":" + number;
    return x;
}

void writeWildcardCookie(const std::filesystem::path& file) {
    // The authority file's record: family, address, display number, protocol name and cookie, each
    // a big-endian 16-bit length before its bytes. The family "wild" (0xffff) with an empty address
    // and display number matches whichever display the server picks.
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 16; ++i) cookie += static_cast<char>(random() & 0xff);
    auto field = [](const std::string& bytes) {
        return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
    };
    const std::string record = std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << record;
    out.close();
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace ferrowave::test
