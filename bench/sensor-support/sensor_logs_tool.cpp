// Command-line front of the redaction and the bundle builder, for the side-by-side benchmark
// (not part of the product):
//   sensor_logs_tool redact <file>            redacted text on standard output, streamed
//   sensor_logs_tool bundle <folder> <zip>    the bundle of the largest request, written to <zip>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "shared/sensor-support/SensorLogBundler.h"
#include "shared/sensor-support/SensorLogRedactor.h"

using namespace ferrowave::sensor;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "redact" && argc == 3) {
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        bool written = true;
        const bool read = SensorLogRedactor::redactFile(fd, [&](std::string_view piece) {
            for (std::size_t done = 0; written && done < piece.size();) {
                const ssize_t n = ::write(STDOUT_FILENO, piece.data() + done, piece.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) written = false;
                else done += static_cast<std::size_t>(n);
            }
        });
        ::close(fd);
        return read && written ? 0 : 1;
    }
    if (mode == "bundle" && argc == 4) {
        auto bundle = SensorLogBundler::build(argv[2], std::chrono::system_clock::now(), SensorLogBundler::maxDays,
                                              SensorLogBundler::maximumBytes, std::nullopt, std::string("1.0.0"), "Linux");
        std::ofstream(argv[3], std::ios::binary) << bundle.zip;
        std::cerr << "files " << bundle.files << " truncated " << bundle.truncated << " bytes " << bundle.zip.size()
                  << " passes " << bundle.passes << "\n";
        return bundle.fits ? 0 : 1;
    }
    std::cerr << "usage: sensor_logs_tool redact <file> | bundle <folder> <zip>\n";
    return 2;
}
