// The send queues, the sending passes and the token bucket, over a fake
// transport. The runner threads are parked (a tiny speed factor makes their
// pause between passes very long) so that the tests drive every pass
// themselves.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/basecomm/common/net_comm_base.h"
#include "host_control.h"
#include "support/wait.h"

using Common::BaseComm::EventItem;
using Common::BaseComm::NetCommBase;
using Common::BaseComm::SendResult;
using Common::BaseComm::SEND_DISCARD;
using Common::BaseComm::SEND_OK;
using Common::BaseComm::SEND_RETRY;

using testsupport::WaitFor;

namespace {

const char* const kSourcePath = "src/common/basecomm/common/net_comm_base";

class FakeTransport : public NetCommBase {
public:
    std::atomic<bool> ready{false};
    std::atomic<bool> startResult{true};
    std::atomic<int> readyChecks{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Called inside a send, as a host thread would push meanwhile.
    std::function<void()> duringSend;

    void Script(std::initializer_list<SendResult> results)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script.insert(script.end(), results);
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    void SendControlMsg(void*, void*) override {}
    bool InitTransport() override { return true; }
    bool StartTransport() override
    {
        ++starts;
        return startResult.load();
    }
    void StopTransport() override { ++stops; }
    SendResult SendEvent(const std::string& message) override { return Send("event:" + message); }
    SendResult SendSyslog(const std::string& line) override { return Send("syslog:" + line); }
    bool IsReady() override
    {
        ++readyChecks;
        return ready.load();
    }

private:
    SendResult Send(const std::string& what)
    {
        if (duringSend) {
            duringSend();
        }
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(what);
        if (script.empty()) {
            return SEND_OK;
        }
        SendResult result = script.front();
        script.pop_front();
        return result;
    }

    std::mutex mutex;
    std::deque<SendResult> script;
    std::vector<std::string> sent;
};

// Started with parked runner threads; each test drives the passes itself.
class ParkedCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::SetSpeedFactor(0.0001);
        ASSERT_TRUE(core.Init());
        StartParked();
    }
    // The first pass of every thread runs at once: both senders find the
    // transport not ready, the bucket adds a token. Then they are parked.
    void StartParked()
    {
        core.ready = false;
        int checks = core.readyChecks.load();
        uint64_t tokens = core.Tokens();
        ASSERT_LT(tokens, 2u) << "the bucket's first pass would not show";
        ASSERT_TRUE(core.Start());
        ASSERT_TRUE(WaitFor([&] { return core.readyChecks.load() >= checks + 2 && core.Tokens() == tokens + 1; }));
        core.ready = true;
    }
    void Restart()
    {
        DrainTokens();
        core.Stop();
        StartParked();
    }
    void TearDown() override
    {
        core.Stop();
        host::SetSpeedFactor(1);
    }

    void FillTokens()
    {
        core.BucketIncOnce();
        core.BucketIncOnce();
    }
    void DrainTokens()
    {
        while (core.Tokens() > 0) {
            core.WaitToken();
        }
    }
    std::vector<std::string> PopAllEvents()
    {
        std::vector<std::string> out;
        EventItem item;
        while (core.PopEvent(item)) {
            out.push_back(item.message);
        }
        return out;
    }

    FakeTransport core;
    host::LogCapture log;
};

TEST(SendQueue, RefusesEveryPushBeforeInit)
{
    FakeTransport core;
    EXPECT_FALSE(core.PushEvent(1, "event"));
    EXPECT_FALSE(core.PushSyslog("line"));
    EXPECT_EQ(core.EventQueueSize(), 0u);
    EXPECT_EQ(core.SyslogQueueSize(), 0u);
}

TEST(SendQueue, OverflowDropsTheOldest400)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(core.PushEvent(static_cast<unsigned>(i + 1), std::to_string(i)));
        ASSERT_TRUE(core.PushSyslog(std::to_string(i)));
    }
    ASSERT_TRUE(core.PushEvent(9999, "new"));
    ASSERT_TRUE(core.PushSyslog("new"));
    EXPECT_EQ(core.EventQueueSize(), 1601u);
    EXPECT_EQ(core.SyslogQueueSize(), 1601u);

    std::vector<std::string> events, lines;
    EventItem item;
    while (core.PopEvent(item)) {
        events.push_back(item.message);
    }
    std::string line;
    while (core.PopSyslog(line)) {
        lines.push_back(line);
    }
    for (const auto* popped : {&events, &lines}) {
        ASSERT_EQ(popped->size(), 1601u);
        EXPECT_EQ(popped->front(), "400");
        EXPECT_EQ((*popped)[1599], "1999");
        EXPECT_EQ(popped->back(), "new");
    }
}

TEST(SendQueue, PopLogsWhyItFoundNothing)
{
    struct Case {
        bool afterStop;  // a stop empties the lists but leaves the semaphore counts
        const char* eventMessage;
        const char* syslogMessage;
    };
    const Case cases[] = {
        {false, "There has not message in queue, waiting...", "There has not syslog in queue, waiting..."},
        {true, "Message queue pop failed.", "There has no syslog in queue, waiting..."},
    };
    for (const Case& c : cases) {
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        if (c.afterStop) {
            core.PushEvent(1, "e");
            core.PushSyslog("s");
            core.Stop();
        }
        host::LogCapture log;
        EventItem item;
        std::string line;
        EXPECT_FALSE(core.PopEvent(item));
        EXPECT_FALSE(core.PopSyslog(line));
        EXPECT_EQ(log.Count(c.eventMessage, 0), 1u) << c.eventMessage;
        EXPECT_EQ(log.Count(c.syslogMessage, 0), 1u) << c.syslogMessage;
        for (const host::LogRecord& r : log.Records()) {
            EXPECT_EQ(r.module, "basecomm");
            EXPECT_EQ(r.sourcePath, kSourcePath);
        }
    }
}

TEST(SendThreads, NullContextEndsEveryThread)
{
    host::LogCapture log;
    EXPECT_EQ(Common::BaseComm::SendEventThreadProc(nullptr), -1);
    EXPECT_EQ(Common::BaseComm::SendSyslogThreadProc(nullptr), -1);
    EXPECT_EQ(Common::BaseComm::BucketIncThreadProc(nullptr), -1);
    EXPECT_EQ(log.Count("The parameter is null.", 2), 3u);
}

TEST(SendThreads, PassesEndOnceNotRunning)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    host::LogCapture log;
    EXPECT_EQ(core.SendEventOnce(), -1);
    EXPECT_EQ(core.SendSyslogOnce(), -1);
    EXPECT_EQ(core.BucketIncOnce(), -1);
    EXPECT_TRUE(log.Contains("Sending message thread exit.", 0));
    EXPECT_TRUE(log.Contains("Sending syslog thread exit.", 0));
    EXPECT_TRUE(log.Contains("Bucket inc thread exit.", 0));
}

TEST(SendThreads, StartFailsAndStopsWhatItMadeWhenAStepFails)
{
    struct Case {
        const char* failingThread;  // nullptr: the transport fails to start
        const char* message;
        int transportStarts;
    };
    const Case cases[] = {
        {"SendEventThread", "Start sending message thread failed.", 0},
        {"SendSyslogThread", "Start sending syslog thread failed.", 0},
        {"BucketIncThread", "Start bucket inc thread failed.", 0},
        {nullptr, nullptr, 1},
    };
    host::SetSpeedFactor(1000);
    for (const Case& c : cases) {
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        core.startResult = c.failingThread != nullptr;
        std::string failing = c.failingThread != nullptr ? c.failingThread : "";
        host::SetThreadCreateHook([failing](const std::string& name) { return name == failing; });
        host::LogCapture log;
        EXPECT_FALSE(core.Start());
        host::SetThreadCreateHook(nullptr);
        EXPECT_FALSE(core.Running());
        EXPECT_EQ(core.starts.load(), c.transportStarts);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.message, 2), 1u) << c.message;
        }
        // Nothing is sent by a core whose start failed.
        core.ready = true;
        core.PushEvent(1, "e");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(core.Sent().empty());
    }
    host::SetSpeedFactor(1);
}

TEST_F(ParkedCore, StartLogsEachThread)
{
    FakeTransport other;
    ASSERT_TRUE(other.Init());
    host::LogCapture startLog;
    ASSERT_TRUE(other.Start());
    for (const char* message : {"Start sending message thread success.", "Start sending syslog thread success.",
                                "Start bucket inc thread success."}) {
        EXPECT_EQ(startLog.Count(message, 1), 1u) << message;
    }
    other.Stop();
}

TEST_F(ParkedCore, NotReadyLeavesTheQueuesAlone)
{
    core.ready = false;
    ASSERT_TRUE(core.PushEvent(1, "e"));
    ASSERT_TRUE(core.PushSyslog("s"));
    FillTokens();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(core.SendEventOnce(), 0);
        EXPECT_EQ(core.SendSyslogOnce(), 0);
    }
    EXPECT_EQ(core.EventQueueSize(), 1u);
    EXPECT_EQ(core.SyslogQueueSize(), 1u);
    EXPECT_TRUE(core.Sent().empty());
    EXPECT_EQ(core.Tokens(), 2u);
}

TEST_F(ParkedCore, OutcomeOfASendDecidesTheItemsFate)
{
    struct Case {
        bool syslog;
        SendResult result;
        size_t queuedAfter;  // of the two items pushed
        const char* message;
        int level;
    };
    const Case cases[] = {
        {false, SEND_OK, 1, "The result of sending the message is [true].[message=first]", 1},
        {false, SEND_DISCARD, 1, "Send event fails, discard the event.", 0},
        {false, SEND_RETRY, 2, nullptr, 0},
        {true, SEND_OK, 1, "The result of sending the syslog [first] is [true]", 1},
        {true, SEND_DISCARD, 1, "The result of sending the syslog [first] is [false]", 1},
        {true, SEND_RETRY, 2, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.syslog ? "syslog " : "event ") + std::to_string(c.result));
        Restart();
        log.Clear();
        if (c.syslog) {
            core.PushSyslog("first");
            core.PushSyslog("second");
        } else {
            core.PushEvent(1, "first");
            core.PushEvent(2, "second");
        }
        core.Script({c.result});
        FillTokens();
        EXPECT_EQ(c.syslog ? core.SendSyslogOnce() : core.SendEventOnce(), 0);
        EXPECT_EQ(c.syslog ? core.SyslogQueueSize() : core.EventQueueSize(), c.queuedAfter);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.message, c.level), 1u) << c.message;
        } else {
            EXPECT_TRUE(log.Records().empty());
        }
        // The next pass sends the retried item again, or the second one.
        size_t before = core.Sent().size();
        EXPECT_EQ(c.syslog ? core.SendSyslogOnce() : core.SendEventOnce(), 0);
        std::string prefix = c.syslog ? "syslog:" : "event:";
        EXPECT_EQ(core.Sent().at(before), prefix + (c.result == SEND_RETRY ? "first" : "second"));
    }
}

TEST_F(ParkedCore, RetryKeepsTheEventIdAndTheHead)
{
    core.PushEvent(41, "a");
    core.PushEvent(42, "b");
    core.Script({SEND_RETRY});
    FillTokens();
    core.SendEventOnce();
    EventItem head;
    ASSERT_TRUE(core.PopEvent(head));
    EXPECT_EQ(head.eventId, 41u);
    EXPECT_EQ(head.message, "a");
}

TEST_F(ParkedCore, RetryIntoAFullQueueDropsTheOldestFirst)
{
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(core.PushEvent(static_cast<unsigned>(i + 1), std::to_string(i)));
    }
    // While "0" is being sent, a host thread fills the queue up again.
    core.duringSend = [&] { core.PushEvent(5000, "pushed-during-send"); };
    core.Script({SEND_RETRY});
    FillTokens();
    core.SendEventOnce();
    core.duringSend = nullptr;
    EXPECT_EQ(core.EventQueueSize(), 1601u);
    std::vector<std::string> left = PopAllEvents();
    ASSERT_EQ(left.size(), 1601u);
    EXPECT_EQ(left[0], "0");
    EXPECT_EQ(left[1], "401");
    EXPECT_EQ(left.back(), "pushed-during-send");
}

TEST_F(ParkedCore, BucketHoldsTwoTokensAndBothSendersDrawOnIt)
{
    DrainTokens();
    std::vector<uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
        core.BucketIncOnce();
        seen.push_back(core.Tokens());
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 2}));

    core.PushEvent(1, "e1");
    core.PushSyslog("s1");
    core.PushEvent(2, "e2");
    core.SendEventOnce();
    core.SendSyslogOnce();
    EXPECT_EQ(core.Tokens(), 0u);
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:e1", "syslog:s1"}));

    // The third item waits for the next bucket pass.
    std::atomic<bool> passDone{false};
    std::thread sender([&] {
        core.SendEventOnce();
        passDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(passDone.load());
    EXPECT_EQ(core.Sent().size(), 2u);
    core.BucketIncOnce();
    sender.join();
    EXPECT_EQ(core.Sent().back(), "event:e2");
    EXPECT_EQ(core.Tokens(), 0u);
}

TEST_F(ParkedCore, StopDuringATokenWaitSendsTheItemInHandOnce)
{
    DrainTokens();
    core.PushEvent(1, "in-hand");
    core.PushEvent(2, "left-queued");
    std::thread sender([&] { EXPECT_EQ(core.SendEventOnce(), 0); });
    ASSERT_TRUE(WaitFor([&] { return core.EventQueueSize() == 1; }));
    core.Stop();
    sender.join();
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:in-hand"}));
    EXPECT_EQ(core.EventQueueSize(), 0u);
    EXPECT_EQ(core.SendEventOnce(), -1);
    EXPECT_EQ(core.stops.load(), 1);
    StartParked();  // for TearDown
}

TEST_F(ParkedCore, StopDiscardsWhatIsQueuedAndAStartSendsOnlyNewItems)
{
    core.PushEvent(1, "old");
    core.PushSyslog("old");
    core.Stop();
    EXPECT_EQ(core.EventQueueSize(), 0u);
    EXPECT_EQ(core.SyslogQueueSize(), 0u);
    EXPECT_EQ(core.stops.load(), 1);

    StartParked();
    core.PushEvent(2, "new");
    core.PushSyslog("new");
    FillTokens();
    // The leftover semaphore counts make some passes find nothing.
    for (int i = 0; i < 4; ++i) {
        core.SendEventOnce();
        core.SendSyslogOnce();
    }
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:new", "syslog:new"}));
}

// After a stop the token wait no longer sleeps whole seconds; it must still
// not spin on a core while it waits.
TEST_F(ParkedCore, TokenWaitAfterARestartDoesNotSpin)
{
    Restart();
    DrainTokens();
    core.PushEvent(1, "e");
    clockid_t clock;
    std::atomic<bool> passDone{false};
    std::thread sender([&] {
        core.SendEventOnce();
        passDone = true;
    });
    bool haveClock = pthread_getcpuclockid(sender.native_handle(), &clock) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct timespec used = {0, 0};
    bool measured = haveClock && clock_gettime(clock, &used) == 0;
    bool doneEarly = passDone.load();
    core.BucketIncOnce();
    sender.join();
    ASSERT_FALSE(doneEarly) << "the pass found a token it should not have had";
    ASSERT_TRUE(measured);
    EXPECT_LT(used.tv_sec * 1000 + used.tv_nsec / 1000000, 100);
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:e"}));
}

}  // namespace
