// The hop to the main thread once the program's loop has ended: background threads that still
// hop drop their work instead of throwing (which ends the process) or waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/executor/MainExecutor.h"
#include "platform/executor/ManualExecutor.h"

namespace ferrowave {
namespace {

TEST(MainExecutor, AfterTheLoopHasEndedHopsAreDropped) {
    ManualExecutor loop;
    setMainExecutor(&loop);
    std::atomic<int> ran{0};
    mainExecutor().post([&] { ++ran; });
    EXPECT_EQ(loop.runPending(), 1u);

    closeMainExecutor();
    std::thread late([&] {
        mainExecutor().post([&] { ++ran; });
        mainExecutor().runSync([&] { ++ran; });
    });
    late.join();
    EXPECT_EQ(loop.runPending(), 0u);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(mainExecutor().isMainThread());
    setMainExecutor(nullptr);
}

}  // namespace
}  // namespace ferrowave
