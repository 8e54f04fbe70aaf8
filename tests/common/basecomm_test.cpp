// The exported interface over the process-wide transport object, and the
// repeat filter of the minute-limited push, driven through its clock seam.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "host_control.h"

using Common::BaseComm::EventItem;

namespace {

// Each log record checked below is expected to carry this source path.
const char* const kSourcePath = "src/common/basecomm/common/basecomm";

// The fake clock's current second. Tests move it by adding seconds, and Forget jumps it far ahead
// to expire every record.
time_t g_fakeNow = 1700000000;
// FakeClock has the shape of time(): it fills *out when given one and returns the same value.
time_t FakeClock(time_t* out)
{
    if (out != nullptr) {
        *out = g_fakeNow;
    }
    return g_fakeNow;
}

// The queue is drained in order, so a test can compare the exact sequence that was queued.
std::vector<EventItem> PopAllEvents()
{
    std::vector<EventItem> out;
    EventItem item;
    while (TheNetComm().PopEvent(item)) {
        out.push_back(item);
    }
    return out;
}

// Must run first: the process-wide object is not yet initialised.
TEST(ExportedInterface, PushesBeforeInitAreRefused)
{
    // No BaseCommInit has run yet in this process, so both pushes are expected to fail.
    EXPECT_FALSE(PushEventToSendQueue(1, "{}"));
    EXPECT_FALSE(PushSyslogToSendQueue("line"));
}

TEST(ExportedInterface, InvalidArgumentsAreRefusedSilently)
{
    ASSERT_TRUE(BaseCommInit());
    host::LogCapture log;
    // Event id 0, empty event text and empty syslog text are all refused. The empty log capture
    // shows they are refused without logging. Id 7 with text is accepted.
    EXPECT_FALSE(PushEventToSendQueue(0, "event"));
    EXPECT_FALSE(PushEventToSendQueue(7, ""));
    EXPECT_FALSE(PushSyslogToSendQueue(""));
    EXPECT_TRUE(log.Records().empty());
    EXPECT_TRUE(PushEventToSendQueue(7, "event"));
    EXPECT_TRUE(PushSyslogToSendQueue("line"));
    // A stop without a start empties the queues and removes no task.
    size_t tasks = host::RegisteredTaskCount();
    BaseCommStop();
    EXPECT_EQ(TheNetComm().EventQueueSize(), 0u);
    EXPECT_EQ(TheNetComm().SyslogQueueSize(), 0u);
    EXPECT_EQ(host::RegisteredTaskCount(), tasks);
}

void RecordingHandler(unsigned int, void*, void*)
{
    ADD_FAILURE() << "a control-message handler was called";
}

TEST(ExportedInterface, ControlMessagesAndHeartbeatHaveNoEffect)
{
    int userData = 0;
    // RecordingHandler reports a failure if it is ever called, so this passes only when neither
    // registering nor SendControlMsg invokes a handler.
    RegisterControlMsgHandler(3, nullptr, &userData);
    RegisterControlMsgHandler(3, RecordingHandler, &userData);
    SendControlMsg(reinterpret_cast<void*>(3), &userData);
    SyncHeartBeatStatus();
    UnregisterControlMsgHandler(3, nullptr);
    UnregisterControlMsgHandler(3, RecordingHandler);
    SendControlMsg(nullptr, nullptr);
}

TEST(ExportedInterface, TaskRegistrationFailureStartsNothing)
{
    ASSERT_TRUE(BaseCommInit());
    size_t tasks = host::RegisteredTaskCount();
    // Registration failure is switched off right after the start so that later tests register
    // normally.
    host::SetTaskRegisterFailure(true);
    host::LogCapture log;
    EXPECT_FALSE(BaseCommStart());
    host::SetTaskRegisterFailure(false);
    EXPECT_EQ(log.Count("Set base comm task failed.", 2), 1u);
    EXPECT_FALSE(log.Contains("Start sending message thread success."));
    EXPECT_FALSE(TheNetComm().Running());
    EXPECT_EQ(host::RegisteredTaskCount(), tasks);
    // Every record written during the failed start has to come from the basecomm source.
    for (const host::LogRecord& r : log.Records()) {
        EXPECT_EQ(r.sourcePath, kSourcePath);
    }
}

TEST(ExportedInterface, FailedStartLeavesItsTaskForTheNextStartOrStop)
{
    ASSERT_TRUE(BaseCommInit());
    // Without the mqproxyip setting, the start fails after it has registered its task.
    host::UnsetAgentSetting("mqproxyip");
    size_t tasks = host::RegisteredTaskCount();
    host::LogCapture log;
    EXPECT_FALSE(BaseCommStart());
    // The failed start's task stays registered. The second failing start adds none, and the stop
    // removes it.
    EXPECT_EQ(host::RegisteredTaskCount(), tasks + 1);
    EXPECT_FALSE(BaseCommStart());
    EXPECT_EQ(host::RegisteredTaskCount(), tasks + 1);
    EXPECT_EQ(log.Count("Get mq proxy ip failed.", 2), 2u);
    EXPECT_FALSE(TheNetComm().Running());
    BaseCommStop();
    EXPECT_EQ(host::RegisteredTaskCount(), tasks);
    // Overrides are cleared so that later tests see the settings again.
    host::ClearAgentSettingOverrides();
}

class RepeatFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BaseCommInit());
        // The previous clock is kept for TearDown. Forget starts each test with an empty filter
        // and queue.
        previous = SetRepeatFilterClock(FakeClock);
        Forget();
    }
    void TearDown() override
    {
        Forget();
        SetRepeatFilterClock(previous);
    }
    // Expires every record and empties the queue.
    void Forget()
    {
        // Jumping 100000 seconds ahead leaves every record far outside the window, so the prune
        // removes them all.
        g_fakeNow += 100000;
        PruneEventContentTimes(nullptr);
        BaseCommStop();
    }
    static std::string Event(const std::string& content, const std::string& time = "2024-01-01 00:00:00")
    {
        // The content is inserted as raw JSON text, and the time defaults to one fixed stamp.
        return R"({"eventType":"webshell","eventTime":")" + time + R"(","eventContent":)" + content + "}";
    }

    RepeatFilterClock previous = nullptr;
};

TEST_F(RepeatFilter, LetsAContentThroughOncePerWindow)
{
    struct Step {
        time_t at;  // seconds after the first push
        std::string event;
        bool queued;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string a = Event(R"({"path":"/a","size":1})");
    // In "every 30 s", the dropped repeats at 30 and 60 do not restart the window. 90 is 90 s
    // after the push at 0 and is queued; had 60 restarted it, 90 would be a repeat. The clock-back
    // cases show the gap is taken in both directions: 60 s back is within the window, 61 s back is
    // not.
    const Case cases[] = {
        {"repeat after 10 s", {{0, a, true}, {10, a, false}}},
        {"60 s is within, 61 s is not", {{0, a, true}, {60, a, false}, {61, a, true}, {121, a, false}, {122, a, true}}},
        {"every 30 s", {{0, a, true}, {30, a, false}, {60, a, false}, {90, a, true}, {120, a, false}}},
        {"other id and time, same content",
         {{0, Event(R"({"path":"/a","size":1})", "2024-01-01 00:00:00"), true},
          {5, Event(R"({"path":"/a","size":1})", "2024-02-02 11:11:11"), false}}},
        {"member order does not count", {{0, a, true}, {1, Event(R"({"size":1,"path":"/a"})"), false}}},
        {"another content", {{0, a, true}, {1, Event(R"({"path":"/b","size":1})"), true}}},
        {"clock set back 60 s", {{100, a, true}, {40, a, false}}},
        {"clock set back 61 s", {{100, a, true}, {39, a, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty filter, and start is taken after the jump.
        Forget();
        time_t start = g_fakeNow;
        unsigned id = 0;
        std::vector<std::string> expected;
        for (const Step& step : c.steps) {
            g_fakeNow = start + step.at;
            // Ids differ on every push, so only the content decides whether it is a repeat.
            PushMinuteLimitEventToSendQueue(++id, step.event);
            if (step.queued) {
                expected.push_back(step.event);
            }
        }
        std::vector<std::string> queued;
        for (const EventItem& item : PopAllEvents()) {
            queued.push_back(item.message);
        }
        EXPECT_EQ(queued, expected);
    }
}

TEST_F(RepeatFilter, EventsWithoutAContentObjectAreNotQueued)
{
    struct Case {
        std::string message;
        const char* logged;  // nullptr: nothing logged
    };
    // A content that is missing or is not an object is dropped silently. Text that fails to parse
    // as a JSON object is logged at level 2, and an empty message is logged as an invalid event.
    const Case cases[] = {
        {R"({"eventType":"webshell"})", nullptr},
        {R"({"eventType":"webshell","eventContent":"text"})", nullptr},
        {R"({"eventType":"webshell","eventContent":[1]})", nullptr},
        {"not json", "Parse event message [not json] to json failed."},
        {R"([{"eventContent":{}}])", R"(Parse event message [[{"eventContent":{}}]] to json failed.)"},
        {"", "Invalid event [eventId=5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        host::LogCapture log;
        PushMinuteLimitEventToSendQueue(5, c.message);
        EXPECT_EQ(TheNetComm().EventQueueSize(), 0u);
        std::vector<host::LogRecord> records = log.Records();
        if (c.logged == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.logged);
            EXPECT_EQ(records[0].level, 2);
            EXPECT_EQ(records[0].module, "basecomm");
            EXPECT_EQ(records[0].sourcePath, kSourcePath);
        }
    }
}

TEST_F(RepeatFilter, RefusedPushStillCountsAsLetThrough)
{
    const std::string event = Event(R"({"path":"/x"})");
    host::LogCapture log;
    // Id 0 is refused by the queue, but the filter still records the content. The push 30 s later
    // is dropped as a repeat, and the one 61 s after the first is queued.
    PushMinuteLimitEventToSendQueue(0, event);
    EXPECT_EQ(log.Count("Failed to send limit event [eventId=0, event=" + event + "].", 2), 1u);
    g_fakeNow += 30;
    PushMinuteLimitEventToSendQueue(1, event);
    EXPECT_EQ(TheNetComm().EventQueueSize(), 0u);
    g_fakeNow += 31;
    PushMinuteLimitEventToSendQueue(2, event);
    std::vector<EventItem> queued = PopAllEvents();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].eventId, 2u);
}

TEST_F(RepeatFilter, PruneErasesOnlyExpiredRecords)
{
    PushMinuteLimitEventToSendQueue(1, Event(R"({"n":1})"));
    g_fakeNow += 30;
    PushMinuteLimitEventToSendQueue(2, Event(R"({"n":2})"));
    EXPECT_EQ(RepeatFilterSize(), 2u);
    // A record exactly 60 s old is kept, and one 61 s old is removed.
    g_fakeNow += 30;  // 60 s and 30 s old
    EXPECT_EQ(PruneEventContentTimes(nullptr), 0);
    EXPECT_EQ(RepeatFilterSize(), 2u);
    g_fakeNow += 1;  // 61 s and 31 s old
    PruneEventContentTimes(nullptr);
    EXPECT_EQ(RepeatFilterSize(), 1u);
    // The remaining record, pushed at start + 30, now lies 169 s ahead of the clock at start -
    // 139, so it is outside the window.
    g_fakeNow -= 200;  // a clock set back expires the rest
    PruneEventContentTimes(nullptr);
    EXPECT_EQ(RepeatFilterSize(), 0u);
}

// Host threads pushing the same contents at once: each content is let
// through exactly once, the rest counted as repeats.
TEST_F(RepeatFilter, ConcurrentPushesLetEachContentThroughOnce)
{
    // (i + t * 7) % 50 is a rotation, so each thread pushes every content 0 to 49 once, in its own
    // order. That makes 50 contents queued and 50 × 3 = 150 repeats.
    constexpr int kThreads = 4, kContents = 50;
    // The counters keep counting across tests, so only the difference is compared.
    uint64_t repeatsBefore = TheNetComm().EventCounters().repeatDropped;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kContents; ++i) {
                int n = (i + t * 7) % kContents;  // each thread in its own order
                PushMinuteLimitEventToSendQueue(static_cast<unsigned>(t * 1000 + i + 1),
                                                Event(R"({"n":)" + std::to_string(n) + "}"));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(TheNetComm().EventQueueSize(), static_cast<size_t>(kContents));
    EXPECT_EQ(RepeatFilterSize(), static_cast<size_t>(kContents));
    EXPECT_EQ(TheNetComm().EventCounters().repeatDropped - repeatsBefore,
              static_cast<uint64_t>(kContents * (kThreads - 1)));
}

// Builds the expected report text. Only the four counters these tests move can vary; every other
// counter is expected at 0.
std::string CountersLine(unsigned long long eventPublished, unsigned long long eventRepeats,
                         unsigned long long eventOverflow, unsigned long long syslogOverflow)
{
    return "Send counters changed since the last report.[eventPublished=" + std::to_string(eventPublished) +
           ", eventRetries=0, eventUndeliverable=0, eventAdapterRefused=0, eventRepeatDropped=" +
           std::to_string(eventRepeats) + ", eventOverflowDropped=" + std::to_string(eventOverflow) +
           ", syslogPublished=0, syslogRetries=0, syslogUndeliverable=0, syslogOverflowDropped=" +
           std::to_string(syslogOverflow) +
           ", eventSpooled=0, eventRestored=0, eventCorruptSkipped=0, syslogSpooled=0, syslogRestored=0, "
           "syslogCorruptSkipped=0]";
}

// The periodic task reports what changed since its last run, once, and
// nothing when nothing changed; the stop reports the rest.
TEST_F(RepeatFilter, TaskReportsTheChangesSinceItsLastRun)
{
    RunBaseCommTask(nullptr);  // takes in what earlier tests counted
    host::LogCapture log;
    const std::string event = Event(R"({"path":"/counted"})");
    PushMinuteLimitEventToSendQueue(1, event);
    PushMinuteLimitEventToSendQueue(2, event);
    PushMinuteLimitEventToSendQueue(3, event);
    // Three pushes of one content queue one and count two repeats. The first run reports those 2,
    // and the second run logs nothing because nothing changed.
    EXPECT_EQ(RunBaseCommTask(nullptr), 0);
    EXPECT_EQ(RunBaseCommTask(nullptr), 0);
    // 2001 lines are expected to split into 400 overflow drops, reported by the stop, and 1601
    // emptied from the queue at stop.
    for (int i = 0; i < 2001; ++i) {
        PushSyslogToSendQueue("line");
    }
    BaseCommStop();
    std::vector<std::string> lines;
    for (const host::LogRecord& r : log.Records()) {
        // Only level-1 records from basecomm are kept, which are the counter reports.
        if (r.level == 1 && r.sourcePath == kSourcePath) {
            lines.push_back(r.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{CountersLine(0, 2, 0, 0), CountersLine(0, 0, 0, 400)}));
    EXPECT_TRUE(log.Contains("Send queue is emptied at stop, drop its items.[queue=syslog, dropped=1601]", 1));
}

// A record has a fixed size whatever the content: measured over 100,000
// distinct contents of about 500 bytes each.
TEST_F(RepeatFilter, RecordOfAContentTakesAtMost64Bytes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not count like the C library's";
#else
    constexpr int kContents = 100000;
    const std::string padding(450, 'p');
    std::vector<std::string> events;
    events.reserve(kContents);
    for (int i = 0; i < kContents; ++i) {
        events.push_back(Event(R"({"n":)" + std::to_string(i) + R"(,"context":")" + padding + R"("})"));
    }
    // uordblks is the C library's count of bytes in allocated blocks, so the difference measures
    // what the pushes kept.
    size_t before = mallinfo2().uordblks;
    host::SetLogThreshold(3);  // the queue overflows on the way
    for (int i = 0; i < kContents; ++i) {
        PushMinuteLimitEventToSendQueue(static_cast<unsigned>(i + 1), events[static_cast<size_t>(i)]);
    }
    host::SetLogThreshold(1);
    BaseCommStop();  // what is queued goes; the record stays
    size_t after = mallinfo2().uordblks;
    ASSERT_EQ(RepeatFilterSize(), static_cast<size_t>(kContents));
    // Over 100000 contents the growth may be at most 6400000 bytes, far less than the roughly 500
    // bytes of text per content.
    EXPECT_LE((after - before) / kContents, 64u) << "bytes per content";
#endif
}

TEST(ExtractEventContent, WritesTheContentCompactInKeyOrder)
{
    std::string out;
    // Whitespace is dropped, keys are sorted at every level, and members outside eventContent are
    // ignored.
    ASSERT_TRUE(ExtractEventContent(R"({"eventContent": {"b": [1, 2], "a": {"y": null, "x": "t"}}, "z": 1})", out));
    EXPECT_EQ(out, R"({"a":{"x":"t","y":null},"b":[1,2]})");
}

}  // namespace

namespace {

// The JSON reader throws past its nesting limit; the push must not.
TEST(ExtractEventContent, DeepNestingIsAParseFailureNotAnException)
{
    // 1500 nested arrays go past the reader's nesting limit.
    std::string nested = R"({"eventContent":)" + std::string(1500, '[') + std::string(1500, ']') + "}";
    host::LogCapture log;
    std::string out;
    host::SetLogThreshold(3);  // the message holds the whole text
    EXPECT_FALSE(ExtractEventContent(nested, out));
    host::SetLogThreshold(1);
    EXPECT_EQ(log.Count("Parse event message [" + nested + "] to json failed.", 2), 1u);
    // The same thread's reader still works afterwards.
    ASSERT_TRUE(ExtractEventContent(R"({"eventContent":{"k":1}})", out));
    EXPECT_EQ(out, R"({"k":1})");
}

}  // namespace

namespace {

// The reader keeps comments with the default settings, and the writer
// writes them: they are part of the content text, the same on every call.
TEST(ExtractEventContent, CommentsAreKeptInTheContent)
{
    const std::string commented = R"({ /* c */"eventContent":{"a":1 /* c */}})";
    std::string first, second, plain;
    ASSERT_TRUE(ExtractEventContent(commented, first));
    ASSERT_TRUE(ExtractEventContent(commented, second));
    // The comment before eventContent comes out ahead of the content, and the one inside it stays
    // in place.
    EXPECT_EQ(first, "/* c */{\"a\":1 /* c */}");
    EXPECT_EQ(second, first);
    ASSERT_TRUE(ExtractEventContent(R"({"eventContent":{"a":1}})", plain));
    EXPECT_EQ(plain, R"({"a":1})");
}

}  // namespace
