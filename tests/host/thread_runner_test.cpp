/*
 * Tests the looping thread that CreateHipsThreadEx starts: it calls a routine again and again with
 * a pause between calls and names the thread, and StopHipsThreadEx ends it. CountingRoutine
 * records each call in a Counter shared with the test: the count, whether a call is in progress,
 * and the thread name as pthread_getname_np reports it. It returns -1 on the call numbered
 * endAfter. Tests synchronise by polling these fields with WaitFor, sleeping for a fixed time only
 * where they check that nothing more happens.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "host_control.h"
#include "platform/host_services.h"
#include "support/wait.h"

using Clock = std::chrono::steady_clock;

using testsupport::WaitFor;

namespace {

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> endAfter{-1};  // routine returns -1 on this call
    std::atomic<bool> inCall{false};
    int sleepMs = 0;
    // 16 bytes holds the longest Linux thread name, 15 characters plus the terminator.
    char name[16] = {};
};

int CountingRoutine(void* context)
{
    auto* c = static_cast<Counter*>(context);
    c->inCall = true;
    pthread_getname_np(pthread_self(), c->name, sizeof(c->name));
    if (c->sleepMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
    }
    // The count rises after the sleep, so inCall and calls never both show the same call as
    // running and finished; with endAfter at -1 no n matches, since n starts at 1.
    int n = ++c->calls;
    c->inCall = false;
    return n == c->endAfter ? -1 : 0;
}

}  // namespace

TEST(ThreadRunner, StopInterruptsTheLongPausePromptly)
{
    Counter counter;
    // By the messages below, 1000000 is a one-second pause between calls.
    uint64_t handle = CreateHipsThreadEx(CountingRoutine, &counter, 1000000, "SendEventThread");
    ASSERT_NE(handle, 0U);
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 1; }));
    auto start = Clock::now();
    StopHipsThreadEx(handle);
    // Stop must return within 200 ms although the thread is inside a one-second pause at this
    // point.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(counter.calls, 1) << "one call, then the one-second pause was cut short";
    EXPECT_STREQ(counter.name, "SendEventThread");
}

TEST(ThreadRunner, StopWaitsForTheCallInProgress)
{
    Counter counter;
    counter.sleepMs = 100;
    // No pause here; the routine itself sleeps 100 ms, so Stop is called while a call is in
    // progress.
    uint64_t handle = CreateHipsThreadEx(CountingRoutine, &counter, 0, "InotifyWatchThread");
    ASSERT_TRUE(WaitFor([&] { return counter.inCall.load(); }));
    StopHipsThreadEx(handle);
    EXPECT_FALSE(counter.inCall) << "the routine is not running when Stop returns";
    int calls = counter.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(counter.calls, calls) << "and it is not called again";
    // "InotifyWatchThread" is 18 characters, so only its first 15 come back.
    EXPECT_STREQ(counter.name, "InotifyWatchThr") << "the kernel keeps 15 characters";
}

TEST(ThreadRunner, RoutineEndsItsThreadAndSpeedFactorShortensPauses)
{
    host::SetSpeedFactor(1000);
    Counter counter;
    counter.endAfter = 5;
    // At factor 1000 the one-second pause becomes 1 ms, so the five calls fit well within the 2000
    // ms limit.
    uint64_t handle = CreateHipsThreadEx(CountingRoutine, &counter, 1000000, "BucketIncThread");
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 5; }, std::chrono::milliseconds(2000)))
        << "five calls with 1 ms pauses";
    // 20 ms is about twenty shortened pauses, ample time for a sixth call if the thread had kept
    // going.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls, 5) << "a routine returning -1 is not called again";
    StopHipsThreadEx(handle);
    host::SetSpeedFactor(1);
}

TEST(ThreadRunner, CreateHookMakesCreationFail)
{
    // The hook sees each name and makes creation fail where it returns true; the second thread
    // shows that other names still start. The empty hook at the end clears it.
    host::SetThreadCreateHook([](const std::string& name) { return name == "SendSyslogThread"; });
    Counter counter;
    EXPECT_EQ(CreateHipsThreadEx(CountingRoutine, &counter, 0, "SendSyslogThread"), 0U);
    uint64_t other = CreateHipsThreadEx(CountingRoutine, &counter, 1000000, "SendEventThread");
    EXPECT_NE(other, 0U);
    StopHipsThreadEx(other);
    host::SetThreadCreateHook({});
}
