// No exception leaves an exported function: an allocation that fails inside
// a push is caught at the boundary, logged once, and the push fails. The
// failure is injected by this program's own operator new, armed for one
// allocation of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "host_control.h"

namespace {

// Allocations of this thread still to go before one fails; -1: none fails.
thread_local int t_allocationsBeforeFailure = -1;

}  // namespace

void* operator new(std::size_t size)
{
    if (t_allocationsBeforeFailure >= 0 && t_allocationsBeforeFailure-- == 0) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

const char* const kSourcePath = "src/common/basecomm/common/basecomm";

TEST(Boundaries, AnAllocationFailureInAPushFailsThePushAndIsLoggedOnce)
{
    ASSERT_TRUE(BaseCommInit());
    const std::string longText(200, 'x');  // longer than a string keeps inline
    const std::string event =
        R"({"eventType":"webshell","eventTime":"2024-01-01 00:00:00","eventContent":{"path":")" + longText + R"("}})";
    struct Case {
        const char* function;
        std::function<bool()> push;  // the push's result, true for the one without
    };
    const Case cases[] = {
        {"PushEventToSendQueue", [&] { return PushEventToSendQueue(1, longText); }},
        {"PushSyslogToSendQueue", [&] { return PushSyslogToSendQueue(longText); }},
        {"PushMinuteLimitEventToSendQueue",
         [&] {
             PushMinuteLimitEventToSendQueue(1, event);
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        host::LogCapture log;
        t_allocationsBeforeFailure = 0;
        bool pushed = c.push();
        t_allocationsBeforeFailure = -1;
        EXPECT_FALSE(pushed);
        EXPECT_EQ(TheNetComm().EventQueueSize() + TheNetComm().SyslogQueueSize(), 0u);
        std::vector<host::LogRecord> records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, std::string("Caught an exception, the call fails.[function=") + c.function +
                                          ", reason=std::bad_alloc]");
        EXPECT_EQ(records[0].level, 2);
        EXPECT_EQ(records[0].sourcePath, kSourcePath);
    }
    // Once memory is there again, the same pushes go through.
    EXPECT_TRUE(PushEventToSendQueue(1, longText));
    EXPECT_TRUE(PushSyslogToSendQueue(longText));
    PushMinuteLimitEventToSendQueue(2, event);
    EXPECT_EQ(TheNetComm().EventQueueSize(), 2u);
    BaseCommStop();
}

// Later allocations of the same push fail too: wherever it fails, the
// queue is left as it was and the push reports failure.
TEST(Boundaries, APushFailingAtAnyAllocationLeavesTheQueueAsItWas)
{
    ASSERT_TRUE(BaseCommInit());
    const std::string line(300, 'y');
    host::SetLogThreshold(3);
    for (int failAt = 0; failAt < 8; ++failAt) {
        SCOPED_TRACE(failAt);
        size_t before = TheNetComm().SyslogQueueSize();
        t_allocationsBeforeFailure = failAt;
        bool pushed = PushSyslogToSendQueue(line);
        bool failureUsed = t_allocationsBeforeFailure < 0;
        t_allocationsBeforeFailure = -1;
        EXPECT_EQ(TheNetComm().SyslogQueueSize(), before + (pushed ? 1 : 0));
        EXPECT_EQ(pushed, !failureUsed);
    }
    host::SetLogThreshold(1);
    BaseCommStop();
}

}  // namespace
