// The main() of a fuzz target built by the ordinary compiler, without libFuzzer: every file of
// the folders (or the files) named on the command line goes once through LLVMFuzzerTestOneInput,
// in name order, after LLVMFuzzerInitialize when the target defines it. The test suite runs each
// target so over its seeds and kept crash inputs, so that a target that no longer builds, or an
// input that once crashed it, fails the suite.
//   TARGET_replay FOLDER_OR_FILE...
// A folder that does not exist holds nothing to replay and is passed over; no input at all is
// an error, since a replay that ran nothing proves nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& where) {
    std::error_code ec;
    if (!fs::is_directory(where, ec)) return {where};
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(where, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path where = argv[i];
        std::error_code ec;
        if (!fs::exists(where, ec)) {
            std::printf("replay: %s does not exist; nothing replayed from it\n", argv[i]);
            continue;
        }
        for (const auto& file : inputsOf(where)) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return 2;
            }
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Named before it runs: a crash leaves this line as the last one.
            std::printf("replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
            std::fflush(stdout);
            // An exact-size copy, as libFuzzer hands it over, and never a null pointer.
            static std::uint8_t none;
            std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no input given or found\n");
        return 2;
    }
    std::printf("replay: %zu inputs, no crash\n", replayed);
    return 0;
}
