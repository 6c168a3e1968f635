// Writes a simulated radio environment of N networks for the side-by-side benchmark:
//   bench_bridge_environment FILE N
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/bridge/RadioEnvironment.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE NETWORKS\n", argv[0]);
        return 2;
    }
    try {
        ferrowave::test::writeRadioEnvironment(argv[1], static_cast<std::size_t>(std::atol(argv[2])));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
