/*
 * Tests the task scheduler behind UtilsRegisterTask: when the first call comes, the interval
 * between calls, pausing, unregistering and ids. Every task here runs SlowTask, which raises
 * g_inCall during a 50 ms sleep and counts finished calls in g_calls. The fixture speeds time up
 * with host::SetSpeedFactor so that scheduled seconds pass in milliseconds, and puts the factor
 * back to 1 afterwards. Tests call UtilsPauseAndWaitForEnd before UtilsUnregisterTask, so no
 * callback is running when the task goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_control.h"
#include "platform/host_services.h"

namespace {

// Written on the scheduler's thread and read by the test thread, hence atomic; SetUp resets the
// count for each test.
std::atomic<int> g_calls{0};
std::atomic<bool> g_inCall{false};

// The 50 ms sleep keeps g_inCall true long enough for a test to catch a call in progress; g_calls
// rises only after the sleep, so it counts finished calls.
int SlowTask(void*)
{
    g_inCall = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++g_calls;
    g_inCall = false;
    return 0;
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls = 0;
        host::SetSpeedFactor(1000);  // 30 s -> 30 ms, 60 s -> 60 ms
    }
    // Restores the real time scale so that later tests in the same process are not sped up.
    void TearDown() override { host::SetSpeedFactor(1); }
};

}  // namespace

TEST_F(Scheduler, RunsAfterTheFirstDelayThenEveryInterval)
{
    // Overrides the fixture's factor with a smaller one so that the gaps are large enough to
    // measure: with factor 100, the 30 s first delay is 300 ms and the 60 s interval is 600 ms.
    host::SetSpeedFactor(100);  // 30 s -> 300 ms, 60 s -> 600 ms
    auto start = std::chrono::steady_clock::now();
    uint32_t id = UtilsRegisterTask(1, SlowTask, nullptr, "BaseCommTask", {30, 60, 0, true});
    ASSERT_NE(id, 0U);
    // The 20 s deadline only bounds both waits; if it passes with fewer than two calls, the
    // ASSERT_GE below fails.
    auto deadline = start + std::chrono::seconds(20);
    while (g_calls < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto first = std::chrono::steady_clock::now() - start;
    while (g_calls < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto second = std::chrono::steady_clock::now() - start;
    UtilsPauseAndWaitForEnd(id);
    UtilsUnregisterTask(id);
    ASSERT_GE(g_calls, 2);
    EXPECT_GE(first, std::chrono::milliseconds(300)) << "not before the first delay";
    EXPECT_GE(second - first, std::chrono::milliseconds(600)) << "then one interval between calls";
}

TEST_F(Scheduler, PauseAndWaitReturnsWithTheCallbackIdleForGood)
{
    // A zero first delay and a 1 s interval (1 ms at factor 1000) make calls follow almost back to
    // back, so a callback is soon caught while it runs.
    uint32_t id = UtilsRegisterTask(1, SlowTask, nullptr, "BaseCommTask", {0, 1, 0, true});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_inCall && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(g_inCall);
    EXPECT_EQ(UtilsPauseAndWaitForEnd(id), 0);
    EXPECT_FALSE(g_inCall) << "the running callback was waited for";
    int calls = g_calls;
    // 100 ms is two SlowTask durations, so a callback that started again would have raised g_calls
    // by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_calls, calls) << "and it does not start again";
    size_t before = host::RegisteredTaskCount();
    EXPECT_EQ(UtilsUnregisterTask(id), 0);
    EXPECT_EQ(host::RegisteredTaskCount(), before - 1);
    EXPECT_NE(UtilsUnregisterTask(id), 0) << "the id is gone";
}

TEST_F(Scheduler, IdsAreNonZeroAndNotReusedAndFailureHookRefuses)
{
    // At factor 1000 the 1000 s delay is still 1 s, so neither task is called before it is
    // unregistered; only the ids are compared.
    uint32_t a = UtilsRegisterTask(1, SlowTask, nullptr, "a", {1000, 1000, 0, true});
    UtilsUnregisterTask(a);
    uint32_t b = UtilsRegisterTask(1, SlowTask, nullptr, "b", {1000, 1000, 0, true});
    EXPECT_NE(a, 0U);
    EXPECT_NE(b, a);
    UtilsUnregisterTask(b);
    // While the hook is set, registration returns 0, the value these tests treat as failure.
    host::SetTaskRegisterFailure(true);
    EXPECT_EQ(UtilsRegisterTask(1, SlowTask, nullptr, "c", {30, 60, 0, true}), 0U);
    host::SetTaskRegisterFailure(false);
}
