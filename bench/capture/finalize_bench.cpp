// The end of a recording at several capture sizes: how long the summary and metadata take, and
// how long a bridge thread waits for /capture/status meanwhile (the main thread must stay free),
// beside capinfos summarising the same file in the same run.
//   capture_finalize_bench [MiB...]      (defaults: 10 50 200)
// Each size runs twice: with the summary off the main thread (as the program does) and, for
// comparison, on it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "tests/capture/CaptureFakes.h"

namespace {

using namespace ferrowave;
using namespace ferrowave::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run(long mib, bool offMain) {
    const std::string pcap = readAll(fs::path(FERROWAVE_SOURCE_DIR) / "tests/fixtures/helper/aircrack-ng_test1.pcap");
    const std::string records = pcap.substr(24);
    std::string bytes = pcap;
    while (bytes.size() + records.size() <= static_cast<std::size_t>(mib) * 1024 * 1024) bytes += records;

    std::vector<std::thread> threads;
    // Off the main thread as the program does it, or inline on it for comparison.
    ControllerRig rig([&](std::function<void()> fn) {
        if (offMain) threads.emplace_back(std::move(fn));
        else fn();
    });
    rig.helper->captureBytes = bytes;
    bool ended = false;
    rig.helper->script = [&](capture::Method m) -> std::optional<Json> {
        switch (m) {
            case capture::Method::helperVersion: return Json::array({7});
            case capture::Method::startCapture: return Json::array({nullptr});
            case capture::Method::status:
                return Json::array({ended ? Json{{"state", "finished"}, {"stoppedBy", "duration"}, {"error", ""}}
                                          : Json{{"state", "recording"}}});
            default: return Json::array();
        }
    };
    auto serve = [&](const std::function<bool()>& pred) {
        while (!rig.executor.runUntil(pred, std::chrono::milliseconds(1))) {
        }
    };
    serve([&] { return rig.controller->helperStatus() == CaptureHelperSetup::Status::enabled; });
    rig.controller->startMenuCapture(request());
    serve([&] { return rig.state() == "recording"; });

    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::atomic<double> worst{0};
    std::thread bridge([&] {
        while (!done) {
            auto t0 = Clock::now();
            (void)rig.controller->captureStatus();
            double w = ms(Clock::now() - t0);
            if (w > worst) worst = w;
            ++calls;
        }
    });
    ended = true;
    auto t0 = Clock::now();
    rig.advance(std::chrono::seconds(1));
    serve([&] { return rig.state() == "finished"; });
    double finalize = ms(Clock::now() - t0);
    done = true;
    // The bridge thread's last call may still wait for the main thread.
    serve([&] { return calls > 0; });
    rig.executor.runPending();
    bridge.join();
    for (auto& t : threads) t.join();

    auto file = *rig.controller->fileForID(rig.controller->captureStatus()["id"]);
    auto c0 = Clock::now();
    ProcessOptions o;
    o.timeoutMs = 120000;
    o.separateErrorOutput = true;
    auto r = runProcess("/usr/bin/capinfos", {"-c", "-s", file.string()}, o);
    double capinfos = ms(Clock::now() - c0);
    std::printf("%-9s %6ld MiB  finalize+summary %9.1f ms   status calls %7ld  worst wait %7.2f ms   capinfos %9.1f ms%s\n",
                offMain ? "off-main" : "on-main", mib, finalize, calls.load(), worst.load(), capinfos, r.ok() ? "" : " (capinfos failed)");
    fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {10, 50, 200};
    char tmpl[] = "/tmp/ferrowave-finalize-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    paths::overrideHome(fs::path(tmpl));
    for (long s : sizes)
        for (bool offMain : {true, false}) run(s, offMain);
    fs::remove_all(tmpl);
    return 0;
}
