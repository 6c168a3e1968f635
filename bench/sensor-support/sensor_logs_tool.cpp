// Command-line front of the redaction and the bundle builder, for the side-by-side benchmark
// (not part of the product):
//   sensor_logs_tool redact <file>            redacted text on standard output
//   sensor_logs_tool bundle <folder> <zip>    the bundle of the largest request, written to <zip>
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
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        if (!in) return 2;
        std::string text(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        const std::string out = SensorLogRedactor::redact(text);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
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
