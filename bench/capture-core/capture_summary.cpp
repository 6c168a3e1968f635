// Prints the capture summary of a classic pcap file as JSON: a tool for benchmarks and checks.
#include <cstdio>
#include <exception>
#include <iostream>

#include "shared/capture-core/CaptureCore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <capture.pcap>\n", argv[0]);
        return 2;
    }
    try {
        ferrowave::CaptureSummary summary = ferrowave::CaptureCore::summarize(argv[1]);
        std::cout << summary.dictionary().dump(2) << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
