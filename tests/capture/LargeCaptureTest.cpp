// A capture at the 200 MiB limit is summarised off the main thread: while its summary is being
// read, the main thread keeps answering the status that the bridge asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/capture/CaptureFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using capture::Method;

// The fixture's frames repeated up to just under the size limit.
std::string largeCapture() {
    const std::string pcap = readFile(fixture("helper/aircrack-ng_test1.pcap"));
    const std::string records = pcap.substr(24);
    std::string out = pcap;
    out.reserve(static_cast<std::size_t>(CaptureCore::maxBytes));
    while (out.size() + records.size() <= static_cast<std::size_t>(CaptureCore::maxBytes)) out += records;
    return out;
}

// Serves the main thread until `pred` holds; other threads may be the ones that make it hold.
bool serveUntil(ManualExecutor& executor, const std::function<bool()>& pred, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!executor.runUntil(pred, 20ms))
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

TEST(CaptureController, TheSummaryOfA200MiBCaptureLeavesTheMainThreadFree) {
    TempHome home;
    std::mutex mutex;
    std::condition_variable cv;
    bool gate = false, released = false;
    int heldJobs = 0;
    std::vector<std::thread> threads;
    // Once the gate is up, the second job sent off the main thread (the summary, after the
    // read of the joined network) waits until the test lets it go.
    auto background = [&](std::function<void()> fn) {
        bool hold = false;
        {
            std::lock_guard lock(mutex);
            if (gate) hold = ++heldJobs == 2;
        }
        threads.emplace_back([&, fn = std::move(fn), hold] {
            if (hold) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return released; });
            }
            fn();
        });
    };
    {
        ControllerRig rig(background);
        // Whatever the outcome, the held job is let go and every thread joined before the rig goes.
        struct Joiner {
            std::function<void()> fn;
            ~Joiner() { fn(); }
        } joiner{[&] {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            cv.notify_all();
            for (auto& t : threads) t.join();
            threads.clear();
        }};
        rig.helper->captureBytes = largeCapture();
        bool ended = false;
        rig.helper->script = [&](Method m) -> std::optional<Json> {
            switch (m) {
                case Method::helperVersion: return Json::array({7});
                case Method::startCapture: return Json::array({nullptr});
                case Method::status:
                    return Json::array({ended ? Json{{"state", "finished"}, {"stoppedBy", "maxBytes"}, {"error", ""}}
                                              : Json{{"state", "recording"}, {"elapsedSec", 1}}});
                default: return Json::array();
            }
        };
        ASSERT_TRUE(serveUntil(rig.executor, [&] { return rig.controller->helperStatus() == CaptureHelperSetup::Status::enabled; }, 10s));
        auto [code, body] = rig.controller->requestWebCapture(request(), "http://127.0.0.1:8765");
        ASSERT_EQ(code, 202);
        rig.controller->confirm(body["id"]);
        ASSERT_TRUE(serveUntil(rig.executor, [&] { return rig.state() == "recording"; }, std::chrono::seconds(10)));
        {
            std::lock_guard lock(mutex);
            gate = true;
        }
        ended = true;
        rig.advance(1s);
        ASSERT_TRUE(serveUntil(rig.executor, [&] { std::lock_guard l(mutex); return heldJobs >= 2; }, std::chrono::seconds(10)));

        // The summary waits; a bridge thread's status requests are answered all the same.
        std::atomic<int> answered{0};
        std::thread bridge([&] {
            for (int i = 0; i < 20; ++i)
                if (rig.controller->captureStatus()["summary"].is_null() && rig.controller->isRadioBusy()) ++answered;
        });
        ASSERT_TRUE(serveUntil(rig.executor, [&] { return answered == 20; }, std::chrono::seconds(10)));
        bridge.join();
        EXPECT_EQ(rig.state(), "restoring");

        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        ASSERT_TRUE(serveUntil(rig.executor, [&] { return rig.state() == "finished"; }, std::chrono::seconds(120)));
        Json s = rig.controller->captureStatus();
        auto file = rig.controller->fileForID(s["id"]);
        ASSERT_TRUE(file);
        EXPECT_EQ(std::filesystem::file_size(*file), rig.helper->captureBytes.size());
        EXPECT_EQ(s["summary"], CaptureCore::summarize(*file).dictionary());
        joiner.fn();
    }
}

}  // namespace
}  // namespace ferrowave::test
