// The send queues, the sending passes and the token bucket, over a fake
// transport. The runner threads are parked (a tiny speed factor makes their
// pause between passes very long) so that the tests drive every pass
// themselves.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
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
using Common::BaseComm::SEND_REFUSED;
using Common::BaseComm::SEND_RETRY;
using Common::BaseComm::SendCounters;

using testsupport::WaitFor;

namespace {

// Every log record written by the pops must carry this source path; PopLogsWhyItFoundNothing
// checks each captured record against it.
const char* const kSourcePath = "src/common/basecomm/common/net_comm_base";

// A NetCommBase whose transport only records each send as "event:" or "syslog:" plus the text, and
// answers from a scripted list of results. The counters let tests see whether the core polled
// readiness or started or stopped the transport.
class FakeTransport : public NetCommBase {
public:
    // Value returned by IsReady; tests set it false to keep both senders from taking anything off
    // the queues.
    std::atomic<bool> ready{false};
    // Value returned by StartTransport; false makes Start fail at the transport step.
    std::atomic<bool> startResult{true};
    // Bumped on every IsReady call; StartParked waits on it to know that both sender passes have
    // run.
    std::atomic<int> readyChecks{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Called inside a send, as a host thread would push meanwhile (or to
    // make the send throw).
    std::function<void()> duringSend;

    using NetCommBase::WaitToken;

    // Results are consumed one per send in push order, shared by event and syslog sends since
    // there is a single deque.
    void Script(std::initializer_list<SendResult> results)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script.insert(script.end(), results);
    }
    // Returns a copy taken under the lock, so the test can read it while sender threads keep
    // appending.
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
    // Only the message text reaches the fake; the event id is not recorded.
    SendResult SendEvent(const std::string& message) override { return Send("event:" + message); }
    SendResult SendSyslog(const std::string& line) override { return Send("syslog:" + line); }
    bool IsReady() override
    {
        ++readyChecks;
        return ready.load();
    }

private:
    // duringSend runs before the lock is taken, so it may push to the core without deadlocking on
    // this mutex. If it throws, nothing is recorded and no scripted result is used up.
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

    // Guards script and sent, which are touched both by runner or sender threads and by the test
    // thread.
    std::mutex mutex;
    std::deque<SendResult> script;
    std::vector<std::string> sent;
};

// Started with parked runner threads; each test drives the passes itself.
class ParkedCore : public ::testing::Test {
protected:
    // Init has to succeed before Start; the tiny speed factor keeps the runner threads parked
    // after their first pass.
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
        // Readiness is false for the first passes so the senders neither pop nor take tokens
        // before the test starts driving them.
        core.ready = false;
        int checks = core.readyChecks.load();
        uint64_t tokens = core.Tokens();
        // The bucket holds at most two tokens, so from two its first pass would add nothing and
        // the wait below could never see tokens + 1.
        ASSERT_LT(tokens, 2u) << "the bucket's first pass would not show";
        ASSERT_TRUE(core.Start());
        // Two more readiness checks means both sender passes ran; one more token means the bucket
        // pass ran.
        ASSERT_TRUE(WaitFor([&] { return core.readyChecks.load() >= checks + 2 && core.Tokens() == tokens + 1; }));
        core.ready = true;
    }
    // Drains first so StartParked's precondition (fewer than two tokens) holds, then stops, which
    // also empties the queues, and starts a parked set again.
    void Restart()
    {
        DrainTokens();
        core.Stop();
        StartParked();
    }
    void TearDown() override
    {
        core.Stop();
        // Restores the normal speed so later tests get ordinary pauses between passes.
        host::SetSpeedFactor(1);
    }

    // Two bucket passes fill the bucket from any level, since it stops at two.
    void FillTokens()
    {
        core.BucketIncOnce();
        core.BucketIncOnce();
    }
    void DrainTokens()
    {
        // Each WaitToken takes one token; the loop stops at zero, so it never blocks.
        while (core.Tokens() > 0) {
            core.WaitToken();
        }
    }
    // Pops until PopEvent reports nothing, giving the messages head first.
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
    // Before Init both pushes are refused and nothing is queued.
    EXPECT_FALSE(core.PushEvent(1, "event"));
    EXPECT_FALSE(core.PushSyslog("line"));
    EXPECT_EQ(core.EventQueueSize(), 0u);
    EXPECT_EQ(core.SyslogQueueSize(), 0u);
}

TEST(SendQueue, OverflowDropsTheOldest400)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    // 2000 pushes fill each queue; the next push finds it full, drops the 400 oldest and appends,
    // leaving 2000 - 400 + 1 = 1601.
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
    // The survivors "400" to "1999" sit at indexes 0 to 1599, with "new" at index 1600.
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
    // After a stop the lists are empty but the semaphore still counts the pushed items, so the pop
    // gets past its wait and fails on the empty list, which is logged with the second set of
    // texts. Without a stop the pop finds nothing to wait for. The texts are matched word for
    // word.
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
    // Each thread procedure rejects a null context with -1 and one level 2 record, three records
    // in all.
    EXPECT_EQ(log.Count("The parameter is null.", 2), 3u);
}

TEST(SendThreads, PassesEndOnceNotRunning)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    host::LogCapture log;
    // Init without Start leaves the core not running, so each pass returns -1 and logs its
    // thread's exit.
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
    // A transportStarts of 0 in the thread cases shows the transport is started only after all
    // three threads were made; in the last case every thread is made and StartTransport is the
    // step that fails.
    const Case cases[] = {
        {"SendEventThread", "Start sending message thread failed.", 0},
        {"SendSyslogThread", "Start sending syslog thread failed.", 0},
        {"BucketIncThread", "Start bucket inc thread failed.", 0},
        {nullptr, nullptr, 1},
    };
    // A large factor makes the pauses short, so any thread left running would send within the 20
    // ms sleep below.
    host::SetSpeedFactor(1000);
    for (const Case& c : cases) {
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        // startResult is true in the thread cases so that only the hook can make Start fail.
        core.startResult = c.failingThread != nullptr;
        std::string failing = c.failingThread != nullptr ? c.failingThread : "";
        // The hook answers true for the one thread name whose creation is to fail; with an empty
        // name no creation fails.
        host::SetThreadCreateHook([failing](const std::string& name) { return name == failing; });
        host::LogCapture log;
        EXPECT_FALSE(core.Start());
        // Cleared before asserting so the next case's Start makes its threads normally.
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
    // A second core, parked by the same speed factor, so its start log can be captured apart from
    // the fixture's core; each thread logs one level 1 success record.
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
        // With the transport not ready a pass returns 0 without popping or taking a token, so both
        // items and both tokens are left.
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
    // An event that is sent or discarded leaves the queue (one of two left); a retried one stays
    // at the head and nothing is logged. A syslog that fails to send is logged as "[false]" at
    // level 1 instead of with the event's discard text.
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
        // Restart gives each case empty queues and a fresh token count; log.Clear keeps only this
        // case's records.
        Restart();
        log.Clear();
        if (c.syslog) {
            core.PushSyslog("first");
            core.PushSyslog("second");
        } else {
            core.PushEvent(1, "first");
            core.PushEvent(2, "second");
        }
        // Only the first send of the case uses this result; the second send finds the script empty
        // and gets SEND_OK.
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
    // The retried item is put back with its id 41, ahead of 42.
    ASSERT_TRUE(core.PopEvent(head));
    EXPECT_EQ(head.eventId, 41u);
    EXPECT_EQ(head.message, "a");
}

TEST_F(ParkedCore, RetryIntoAFullQueueDropsTheOldestFirst)
{
    // 2000 items fill the queue; the pass below pops "0", leaving 1999.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(core.PushEvent(static_cast<unsigned>(i + 1), std::to_string(i)));
    }
    // While "0" is being sent, a host thread fills the queue up again.
    core.duringSend = [&] { core.PushEvent(5000, "pushed-during-send"); };
    // The push during the send makes 2000 again. Putting "0" back into the full queue first drops
    // "1" to "400", then "0" goes to the head: 1600 + 1 = 1601, with "401" second.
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
    // From zero the passes give 1, then 2, then still 2, showing the cap of two tokens.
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
    // Each send takes one token, so one event and one syslog use both.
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
    // Within 200 ms the blocked pass has neither finished nor sent; one bucket pass below releases
    // it, and it uses the new token at once.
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
    // With no token the sender pops "in-hand" and then blocks in the token wait; a queue size of 1
    // shows that the pop has happened.
    DrainTokens();
    core.PushEvent(1, "in-hand");
    core.PushEvent(2, "left-queued");
    std::thread sender([&] { EXPECT_EQ(core.SendEventOnce(), 0); });
    ASSERT_TRUE(WaitFor([&] { return core.EventQueueSize() == 1; }));
    // The stop ends the token wait; the item already popped is still sent once, and "left-queued"
    // is dropped by the stop's emptying of the queue.
    core.Stop();
    sender.join();
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:in-hand"}));
    EXPECT_EQ(core.EventQueueSize(), 0u);
    // Once stopped a pass returns -1, and the transport was stopped exactly once.
    EXPECT_EQ(core.SendEventOnce(), -1);
    EXPECT_EQ(core.stops.load(), 1);
    StartParked();  // for TearDown
}

TEST_F(ParkedCore, StopDiscardsWhatIsQueuedAndAStartSendsOnlyNewItems)
{
    core.PushEvent(1, "old");
    core.PushSyslog("old");
    core.PushSyslog("older");
    {
        host::LogCapture log;
        // The stop logs one level 1 record per queue with its dropped count: 1 event and 2 syslog
        // lines.
        core.Stop();
        EXPECT_TRUE(log.Contains("Send queue is emptied at stop, drop its items.[queue=event, dropped=1]", 1));
        EXPECT_TRUE(log.Contains("Send queue is emptied at stop, drop its items.[queue=syslog, dropped=2]", 1));
    }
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
    // Restart brings the core into the after-stop state that the header comment describes.
    Restart();
    DrainTokens();
    core.PushEvent(1, "e");
    clockid_t clock;
    std::atomic<bool> passDone{false};
    std::thread sender([&] {
        core.SendEventOnce();
        passDone = true;
    });
    // The CPU clock is read while the sender is still blocked; it is measured before the bucket
    // pass releases it.
    bool haveClock = pthread_getcpuclockid(sender.native_handle(), &clock) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct timespec used = {0, 0};
    bool measured = haveClock && clock_gettime(clock, &used) == 0;
    bool doneEarly = passDone.load();
    core.BucketIncOnce();
    sender.join();
    ASSERT_FALSE(doneEarly) << "the pass found a token it should not have had";
    ASSERT_TRUE(measured);
    // Converts the thread's CPU time to milliseconds: seconds × 1000 plus nanoseconds / 1000000.
    // Spinning for 300 ms would use far more than 100.
    EXPECT_LT(used.tv_sec * 1000 + used.tv_nsec / 1000000, 100);
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:e"}));
}

// What a queue's counters gained between two readings.
SendCounters Gained(const SendCounters& after, const SendCounters& before)
{
    SendCounters d;
    d.overflowDropped = after.overflowDropped - before.overflowDropped;
    d.repeatDropped = after.repeatDropped - before.repeatDropped;
    d.adapterRefused = after.adapterRefused - before.adapterRefused;
    d.undeliverable = after.undeliverable - before.undeliverable;
    d.retries = after.retries - before.retries;
    d.published = after.published - before.published;
    return d;
}

// Compares all six counter fields, so EXPECT_TRUE can check a whole reading at once.
bool operator==(const SendCounters& a, const SendCounters& b)
{
    return a.overflowDropped == b.overflowDropped && a.repeatDropped == b.repeatDropped &&
           a.adapterRefused == b.adapterRefused && a.undeliverable == b.undeliverable && a.retries == b.retries &&
           a.published == b.published;
}

// Builds an expected gain; overflowDropped and repeatDropped keep their default values, as no pass
// in these tests overflows or repeats.
SendCounters Counters(uint64_t adapterRefused, uint64_t undeliverable, uint64_t retries, uint64_t published)
{
    SendCounters c;
    c.adapterRefused = adapterRefused;
    c.undeliverable = undeliverable;
    c.retries = retries;
    c.published = published;
    return c;
}

TEST(SendQueue, EveryOverflowIsCountedAndLoggedOnce)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    host::LogCapture log;
    // 2500 pushes: the 2001st drops 400, the 2402nd another 400.
    for (int i = 0; i < 2500; ++i) {
        ASSERT_TRUE(core.PushSyslog("line " + std::to_string(i)));
    }
    for (int i = 0; i < 2001; ++i) {
        ASSERT_TRUE(core.PushEvent(static_cast<unsigned>(i + 1), "event"));
    }
    EXPECT_EQ(core.SyslogQueueSize(), 1700u);
    EXPECT_EQ(log.Count("Send queue is full, drop the oldest items.[queue=syslog, dropped=400]", 2), 2u);
    EXPECT_EQ(log.Count("Send queue is full, drop the oldest items.[queue=event, dropped=400]", 2), 1u);
    // Three level 2 records in all (two syslog drops and one event drop), and nothing else is
    // logged by the pushes.
    EXPECT_EQ(log.Records().size(), 3u);
    EXPECT_EQ(core.SyslogCounters().overflowDropped, 800u);
    EXPECT_EQ(core.EventCounters().overflowDropped, 400u);
}

TEST_F(ParkedCore, EachOutcomeIsCountedOnItsQueue)
{
    struct Case {
        bool syslog;
        SendResult result;
        SendCounters expected;  // gained by one pass
    };
    // A discarded event counts as adapterRefused, but a discarded syslog line counts as
    // undeliverable; a refused item counts as undeliverable on either queue. The other queue must
    // gain nothing.
    const Case cases[] = {
        {false, SEND_OK, Counters(0, 0, 0, 1)},      {false, SEND_RETRY, Counters(0, 0, 1, 0)},
        {false, SEND_DISCARD, Counters(1, 0, 0, 0)}, {false, SEND_REFUSED, Counters(0, 1, 0, 0)},
        {true, SEND_OK, Counters(0, 0, 0, 1)},       {true, SEND_RETRY, Counters(0, 0, 1, 0)},
        {true, SEND_DISCARD, Counters(0, 1, 0, 0)},  {true, SEND_REFUSED, Counters(0, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.syslog ? "syslog " : "event ") + std::to_string(c.result));
        // Restart empties both queues before each case, so the single pushed item is the one sent.
        Restart();
        c.syslog ? core.PushSyslog("item") : core.PushEvent(1, "item");
        core.Script({c.result});
        FillTokens();
        SendCounters events = core.EventCounters();
        SendCounters lines = core.SyslogCounters();
        ASSERT_EQ(c.syslog ? core.SendSyslogOnce() : core.SendEventOnce(), 0);
        SendCounters gainedEvents = Gained(core.EventCounters(), events);
        SendCounters gainedLines = Gained(core.SyslogCounters(), lines);
        EXPECT_TRUE((c.syslog ? gainedLines : gainedEvents) == c.expected);
        EXPECT_TRUE((c.syslog ? gainedEvents : gainedLines) == SendCounters());
    }
}

// An item the transport refused for good is dropped like a discarded one;
// the item behind it goes next.
TEST_F(ParkedCore, RefusedItemIsDroppedAndTheNextOneGoes)
{
    core.PushEvent(1, "too-large");
    core.PushEvent(2, "small");
    core.PushSyslog("too-large");
    core.PushSyslog("small");
    // One result each for the event send and the syslog send, in that order; the later sends get
    // SEND_OK.
    core.Script({SEND_REFUSED, SEND_REFUSED});
    FillTokens();
    core.SendEventOnce();
    core.SendSyslogOnce();
    EXPECT_EQ(log.Count("Send event fails, discard the event.", 0), 1u);
    EXPECT_EQ(log.Count("The result of sending the syslog [too-large] is [false]", 1), 1u);
    FillTokens();
    core.SendEventOnce();
    core.SendSyslogOnce();
    // Refused items were sent once and not again; each next pass took the item behind them.
    EXPECT_EQ(core.Sent(), (std::vector<std::string>{"event:too-large", "syslog:too-large", "event:small",
                                                      "syslog:small"}));
    EXPECT_EQ(core.EventQueueSize() + core.SyslogQueueSize(), 0u);
}

// An exception from the transport (memory exhausted in the middle of a send)
// leaves the pass: the item stays at the head and goes on the next pass.
TEST_F(ParkedCore, ExceptionInASendKeepsTheItemAtTheHead)
{
    for (bool syslog : {false, true}) {
        SCOPED_TRACE(syslog ? "syslog" : "event");
        log.Clear();
        // The queue starts empty in each iteration because the last pass of the previous one sent
        // its second item.
        syslog ? core.PushSyslog("first") : core.PushEvent(1, "first");
        syslog ? core.PushSyslog("second") : core.PushEvent(2, "second");
        // The throw comes before the fake records anything, so the first attempt does not appear
        // in Sent.
        core.duringSend = [] { throw std::bad_alloc(); };
        FillTokens();
        // The pass catches the exception, returns 0, and logs one level 2 record naming the thread
        // and the exception's what() text.
        EXPECT_EQ(syslog ? core.SendSyslogOnce() : core.SendEventOnce(), 0);
        core.duringSend = nullptr;
        const std::string thread = syslog ? "SendSyslogThread" : "SendEventThread";
        EXPECT_EQ(log.Count("Sending pass failed with an exception.[thread=" + thread + ", reason=std::bad_alloc]", 2),
                  1u);
        EXPECT_EQ(syslog ? core.SyslogQueueSize() : core.EventQueueSize(), 2u);
        size_t before = core.Sent().size();
        FillTokens();
        EXPECT_EQ(syslog ? core.SendSyslogOnce() : core.SendEventOnce(), 0);
        EXPECT_EQ(core.Sent().at(before), std::string(syslog ? "syslog:" : "event:") + "first");
        // Sends "second" so the queue is empty for the syslog iteration.
        FillTokens();
        syslog ? core.SendSyslogOnce() : core.SendEventOnce();
    }
}

// The thread body is the outer boundary: whatever a pass throws, the thread
// is called again.
class ThrowingReadiness : public FakeTransport {
public:
    // Every readiness check throws, so every sender pass ends in an exception.
    bool IsReady() override { throw std::runtime_error("not today"); }
};

TEST(SendThreads, ThreadBodiesCatchWhatAPassThrows)
{
    host::SetSpeedFactor(0.0001);  // the runner makes one pass of each, then pauses
    ThrowingReadiness core;
    ASSERT_TRUE(core.Init());
    host::LogCapture log;
    ASSERT_TRUE(core.Start());
    const std::string eventThread = "Sending pass failed with an exception.[thread=SendEventThread, reason=not today]";
    const std::string syslogThread =
        "Sending pass failed with an exception.[thread=SendSyslogThread, reason=not today]";
    // Waits for the runner's first pass of each sender to log its caught exception.
    ASSERT_TRUE(WaitFor([&] { return log.Count(eventThread, 2) == 1 && log.Count(syslogThread, 2) == 1; }));
    // Called directly, each procedure runs one pass, catches the throw, logs a second record and
    // still returns 0.
    EXPECT_EQ(Common::BaseComm::SendEventThreadProc(&core), 0);
    EXPECT_EQ(Common::BaseComm::SendSyslogThreadProc(&core), 0);
    EXPECT_EQ(log.Count(eventThread, 2), 2u);
    EXPECT_EQ(log.Count(syslogThread, 2), 2u);
    core.Stop();
    host::SetSpeedFactor(1);
}

TEST_F(ParkedCore, StartWhileRunningMakesNoSecondSet)
{
    int starts = core.starts.load();
    host::LogCapture startLog;
    // A second Start returns true, logs one level 1 record and nothing else, and does not start
    // the transport again.
    EXPECT_TRUE(core.Start());
    EXPECT_EQ(startLog.Count("Sending threads are already running.", 1), 1u);
    EXPECT_EQ(startLog.Records().size(), 1u);
    EXPECT_EQ(core.starts.load(), starts);
    // The one set of threads still serves the queues, and one stop ends it.
    core.Stop();
    EXPECT_FALSE(core.Running());
    // Left running so that TearDown's Stop has a running core to stop.
    StartParked();
}

// Sender loops on their own threads, as the runner would call them, while
// the test hands out one token at a time and notes who took it.
class BucketTurns : public ParkedCore {
protected:
    void SetUp() override
    {
        ParkedCore::SetUp();
        // Draining leaves OneToken as the only source of tokens, so each bucket pass releases
        // exactly one send.
        Restart();  // after a stop the token wait polls every millisecond
        DrainTokens();
    }
    void TearDown() override
    {
        // Set before the stop, so each loop ends once its wait returns, even if that pass still
        // returns 0.
        done = true;
        core.Stop();  // ends a wait under way
        for (std::thread& t : senders) {
            t.join();
        }
        ParkedCore::TearDown();
    }
    void RunSenders()
    {
        senders.emplace_back([this] { Loop([this] { return core.SendEventOnce(); }); });
        senders.emplace_back([this] { Loop([this] { return core.SendSyslogOnce(); }); });
    }
    // Repeats the pass until done is set or the pass returns non-zero (-1 once the core is
    // stopped), pausing 200 µs between passes.
    void Loop(const std::function<int()>& pass)
    {
        while (!done.load() && pass() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // One bucket pass; returns who took the token ('e' or 's'), or 0 if
    // nobody did in time.
    char OneToken()
    {
        // The first new Sent entry begins with 'e' for "event:" or 's' for "syslog:"; 0 means
        // nothing was sent within 10 s.
        size_t before = core.Sent().size();
        core.BucketIncOnce();
        if (!WaitFor([&] { return core.Sent().size() > before; }, std::chrono::seconds(10))) {
            return 0;
        }
        return core.Sent().at(before)[0];
    }
    // The turns are between senders that both wait for a token: a sender
    // still on its way to the wait (a thread not yet scheduled on a busy
    // machine) would leave every token to the other.
    bool BothSendersWait()
    {
        return WaitFor([&] { return core.EventSenderWaiting() && core.SyslogSenderWaiting(); },
                       std::chrono::seconds(10));
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
};

TEST_F(BucketTurns, BothQueuesHoldItemsSoTheSendersTakeTurns)
{
    // 50 items per queue and only 40 turns, so neither queue runs empty during the test.
    for (int i = 0; i < 50; ++i) {
        core.PushEvent(static_cast<unsigned>(i + 1), "e" + std::to_string(i));
        core.PushSyslog("s" + std::to_string(i));
    }
    RunSenders();
    std::string order;
    for (int pass = 0; pass < 40; ++pass) {
        ASSERT_TRUE(BothSendersWait()) << "a sender never came to wait for the token of pass " << pass;
        char who = OneToken();
        ASSERT_NE(who, 0) << "no sender took the token of pass " << pass;
        order.push_back(who);
    }
    // Every window of 20 turns holds 8 to 12 event sends, i.e. near half each.
    for (size_t start = 0; start + 20 <= order.size(); ++start) {
        size_t events = static_cast<size_t>(std::count(order.begin() + start, order.begin() + start + 20, 'e'));
        EXPECT_LE(events, 12u) << order;
        EXPECT_GE(events, 8u) << order;
    }
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_NE(order[i], order[i - 1]) << "while both wait, the one served last lets the other go: " << order;
    }
}

TEST_F(BucketTurns, WithTheOtherQueueEmptyOneSenderGetsEveryToken)
{
    // Events go first with the syslog queue empty; by the syslog round all six events are gone, so
    // the syslog sender alone gets the tokens.
    for (bool syslog : {false, true}) {
        for (int i = 0; i < 6; ++i) {
            // The six events share id 1 but carry distinct messages, and each is still sent, as
            // the six turns require.
            syslog ? core.PushSyslog("s" + std::to_string(i)) : core.PushEvent(1, "e" + std::to_string(i));
        }
        // The senders are started once and stay for both rounds.
        if (senders.empty()) {
            RunSenders();
        }
        for (int pass = 0; pass < 6; ++pass) {
            EXPECT_EQ(OneToken(), syslog ? 's' : 'e') << "pass " << pass;
        }
    }
}

}  // namespace
