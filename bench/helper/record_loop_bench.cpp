// How the helper's recording loop (read pass, per-frame dump, status publication) scales with
// the number of frames, beside editcap copying the same capture pcap to pcap in the same run.
// The frames are the radiotap frames of a real capture repeated to each size; the radio is the
// simulated one with its pauses skipped, so only the loop and the dump writer are measured.
//   record_loop_bench [FIXTURE.pcap] [sizes...]     (defaults: the helper fixture; 10000 100000 1000000)
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/CaptureEngine.h"
#include "platform/process/Process.h"
#include "platform/wifi/SimulatedRadio.h"

namespace {

using namespace ferrowave;
using namespace ferrowave::helper;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Keeps real time for now and wallNow, but sleep returns at once, so the engine's timed waits are
// skipped and the run measures only the loop and the dump writer.
class NoPauseClock final : public EngineClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::milliseconds) override {}
};

// Accepts every interface name and reports every power change as done, so the engine's link checks
// pass without a real interface.
class AnyName final : public LinkControl {
public:
    bool isWifiInterfaceName(const std::string&) override { return true; }
    bool setLinkPower(const std::string&, bool) override { return true; }
};

// Writes `count` frames, cycling through those of `source`.
bool makeInput(const fs::path& source, const fs::path& out, long count) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* in = pcap_open_offline(source.c_str(), err);
    if (in == nullptr) return false;
    // Each frame's header and captured bytes are copied, because the pointers pcap_next_ex hands
    // out are only valid until its next call.
    std::vector<std::pair<pcap_pkthdr, std::vector<u_char>>> frames;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(in, &h, &b) == 1) frames.push_back({*h, std::vector<u_char>(b, b + h->caplen)});
    // The dead handle takes the source's link type, so the written frames keep their radiotap
    // type.
    pcap_t* dead = pcap_open_dead(pcap_datalink(in), 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, out.c_str());
    // Cycles through the source frames: with 3 frames and count 7, frames 0, 1, 2, 0, 1, 2, 0 are
    // written. Nothing is written if the dumper could not open or the source held no frames, and
    // the function then returns false.
    for (long i = 0; d != nullptr && !frames.empty() && i < count; ++i) {
        const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
        pcap_dump(reinterpret_cast<u_char*>(d), &f.first, f.second.data());
    }
    if (d != nullptr) pcap_dump_close(d);
    pcap_close(dead);
    pcap_close(in);
    return d != nullptr && !frames.empty();
}

double recordSeconds(const fs::path& input, const fs::path& output, long count) {
    EngineServices s;
    s.radio = std::make_shared<wifi::SimulatedRadio>();
    s.captureSource = makeReplayCaptureSource(input, 0, std::chrono::milliseconds(0));
    s.clock = std::make_shared<NoPauseClock>();
    s.link = std::make_shared<AnyName>();
    CaptureEngine engine(std::move(s));
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Timing starts before start, so the engine's setup is part of the measured seconds.
    auto started = Clock::now();
    // A true value from start is taken as failure and reported as -1 seconds.
    if (engine.start({"2.4", 6, 20, 600, CaptureCore::maxBytes}, fd, std::nullopt, std::nullopt)) return -1;
    ::close(fd);
    // Polls the frame count every 200 microseconds, so the time can run up to one poll past the
    // last frame; an engine that stops before reaching count gives -1.
    while (engine.status()["frames"].get<long>() < count) {
        if (!engine.isRunning()) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // stop and waitForRun both come before the clock is read, so the dump is complete and its
    // ending is counted.
    engine.stop();
    engine.waitForRun();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double editcapSeconds(const fs::path& input, const fs::path& output) {
    auto started = Clock::now();
    ProcessOptions o;
    o.timeoutMs = 600000;
    // Timeout of 600000 ms, ten minutes; any failure gives -1.
    if (!runProcess("/usr/bin/editcap", {"-F", "pcap", input.string(), output.string()}, o).ok()) return -1;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path fixture = argc > 1 ? fs::path(argv[1]) : fs::path(FERROWAVE_SOURCE_DIR) / "tests/fixtures/helper/aircrack-ng_test1.pcap";
    std::vector<long> sizes;
    // std::stol throws on an argument that is not a number, which ends the program.
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    fs::path dir = fs::temp_directory_path() / ("ferrowave-record-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("%10s %12s %14s %14s %12s %12s\n", "frames", "MiB", "helper s", "editcap s", "helper ns/fr", "editcap ns/fr");
    for (long n : sizes) {
        // The same in.pcap is rewritten for each size.
        fs::path in = dir / "in.pcap";
        if (!makeInput(fixture, in, n)) {
            std::fprintf(stderr, "cannot read %s\n", fixture.c_str());
            return 1;
        }
        double mib = static_cast<double>(fs::file_size(in)) / (1024.0 * 1024.0);
        double ours = recordSeconds(in, dir / "helper.pcap", n);
        double theirs = editcapSeconds(in, dir / "editcap.pcap");
        // Nanoseconds per frame are seconds times 1e9 over n: 0.5 s for 100000 frames gives 5000
        // ns. A failed run's -1 shows as a negative time.
        std::printf("%10ld %12.1f %14.3f %14.3f %12.0f %12.0f\n", n, mib, ours, theirs, ours * 1e9 / n, theirs * 1e9 / n);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
