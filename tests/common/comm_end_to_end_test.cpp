// From push to topic: the exported interface, the sending threads and the
// Kafka transport, publishing through the host's client and the proxy
// stand-in to the embedded Kafka.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "embedded_kafka.h"
#include "host_control.h"
#include "support/temp_dir.h"

namespace {

const std::string kTopic = "topic_tav_nmlog_os";

std::string WebshellEvent(int i)
{
    return R"({"eventType":"webshell","eventTime":"2024-05-06 07:08:09","eventContent":{"path":"/var/www/shell-)" +
           std::to_string(i) + R"(.php","context":"eval"}})";
}

// The counters the library logged, summed over every report.
std::map<std::string, unsigned long long> CounterTotals(const host::LogCapture& log)
{
    // Only records that start with this prefix are counter reports. The rest is read as
    // comma-separated "name=value" fields, and each value is added to that name's total, so
    // numbers from every report are summed.
    const std::string prefix = "Send counters changed since the last report.[";
    std::map<std::string, unsigned long long> totals;
    for (const host::LogRecord& r : log.Records()) {
        if (r.message.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::istringstream fields(r.message.substr(prefix.size()));
        std::string field;
        while (std::getline(fields, field, ',')) {
            // For example, " syslogPublished=2]" gives the name "syslogPublished": begin skips the
            // space left after the comma. stoull reads "2]" as 2 because it stops at the first
            // non-digit, so the closing bracket does no harm.
            size_t equals = field.find('=');
            size_t begin = field.find_first_not_of(' ');
            totals[field.substr(begin, equals - begin)] += std::stoull(field.substr(equals + 1));
        }
    }
    return totals;
}

// The "path" of every event of an envelope.
std::vector<std::string> EnvelopePaths(const std::string& text)
{
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::vector<std::string> paths;
    // Text that does not parse, or that parses to something other than an object, gives no paths.
    // ReadBack relies on this empty result to flag a message that is not an envelope.
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject()) {
        // An envelope with no "events" member yields no paths here. Paths from one envelope keep
        // the order of its array, so batched events still compare in push order.
        for (const Json::Value& event : root["events"]) {
            paths.push_back(event["path"].asString());
        }
    }
    return paths;
}

class EndToEnd : public ::testing::Test {
protected:
    // Kafka must be running before its proxy address goes into the "mqproxyip" setting, and
    // BaseCommInit runs after that. Init does not start the senders: each test calls BaseCommStart
    // itself, so pushes made before that wait in the queues.
    void SetUp() override
    {
        host::SetLogThreshold(2);
        host::SetSpeedFactor(50);
        host::SetKafkaClientTimeouts(1500, 1500);
        ASSERT_TRUE(kafka.Start(kTopic)) << kafka.Error();
        host::SetAgentSetting("mqproxyip", kafka.ProxyAddress());
        ASSERT_TRUE(BaseCommInit());
    }
    void TearDown() override
    {
        // The library is stopped before the overrides are cleared, and each host setting that
        // SetUp changed is written back to the value used here.
        BaseCommStop();
        host::ClearAgentSettingOverrides();
        host::SetKafkaClientTimeouts(0, 0);
        host::SetSpeedFactor(1);
        host::SetLogThreshold(1);
    }

    // Waits until the senders have handled this many events and lines.
    bool WaitHandled(size_t events, size_t lines, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // Polls the whole capture every 20 ms, so the counts are totals since the fixture was
        // built, not since the call. An event counts when it was sent with a true result or
        // discarded, so refused events count too. A syslog line counts on any result message.
        // Gives up and returns false once the limit passes.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t sentEvents = 0, sentLines = 0;
            for (const host::LogRecord& r : log.Records()) {
                if (r.message.rfind("The result of sending the message is [true]", 0) == 0 ||
                    r.message == "Send event fails, discard the event.") {
                    ++sentEvents;
                } else if (r.message.rfind("The result of sending the syslog [", 0) == 0) {
                    ++sentLines;
                }
            }
            if (sentEvents >= events && sentLines >= lines) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Splits the topic into envelope paths and syslog lines, in topic order.
    void ReadBack(std::vector<std::string>& paths, std::vector<std::string>& lines)
    {
        // Every syslog line in these tests starts with "syslog ". Any other message is taken as an
        // envelope, and its paths are appended in topic order, so several envelopes join into one
        // list.
        std::vector<std::string> messages;
        ASSERT_TRUE(kafka.ReadTopic(kTopic, messages));
        for (const std::string& m : messages) {
            if (m.rfind("syslog ", 0) == 0) {
                lines.push_back(m);
            } else {
                std::vector<std::string> p = EnvelopePaths(m);
                // An envelope that gives no paths fails the test with its text, because it either
                // did not parse or carried no events.
                EXPECT_FALSE(p.empty()) << "not an envelope: " << m;
                paths.insert(paths.end(), p.begin(), p.end());
            }
        }
    }

    // Both members are built before SetUp runs, so the capture also sees the records from Init and
    // Start.
    host::EmbeddedKafka kafka;
    host::LogCapture log;
};

TEST_F(EndToEnd, EverythingArrivesOnceInPushOrderPerQueue)
{
    constexpr int kEvents = 15, kLines = 15;
    std::vector<std::string> expectedPaths, expectedLines;
    // Pushed before the start: they wait in the queues.
    for (int i = 0; i < kEvents; ++i) {
        // Event ids start at 1. The queue keeps them until BaseCommStart, so publication begins
        // only after all 15 pairs are queued.
        ASSERT_TRUE(PushEventToSendQueue(static_cast<unsigned>(i + 1), WebshellEvent(i)));
        expectedPaths.push_back("/var/www/shell-" + std::to_string(i) + ".php");
        ASSERT_TRUE(PushSyslogToSendQueue("syslog line " + std::to_string(i)));
        expectedLines.push_back("syslog line " + std::to_string(i));
    }
    // An unknown eventType is refused by the adapter. It is still queued, and it is not added to
    // expectedPaths.
    const std::string refused = R"({"eventType":"no-such-type","eventTime":"2024-05-06 07:08:09","eventContent":{}})";
    ASSERT_TRUE(PushEventToSendQueue(99, refused));

    ASSERT_TRUE(BaseCommStart());
    EXPECT_EQ(log.Count("Init kafka producer success.", 1), 1u);
    // kEvents + 1 because the refused event counts through its discard message.
    ASSERT_TRUE(WaitHandled(kEvents + 1, kLines));
    EXPECT_EQ(log.Count("Send event fails, discard the event.", 0), 1u);
    BaseCommStop();

    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(paths, expectedPaths);
    EXPECT_EQ(lines, expectedLines);
}

TEST_F(EndToEnd, BrokerOutageLosesNothingAndKeepsTheOrder)
{
    ASSERT_TRUE(BaseCommStart());
    constexpr int kItems = 12;
    std::vector<std::string> expectedPaths, expectedLines;
    for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(PushEventToSendQueue(static_cast<unsigned>(i + 1), WebshellEvent(i)));
        expectedPaths.push_back("/var/www/shell-" + std::to_string(i) + ".php");
        ASSERT_TRUE(PushSyslogToSendQueue("syslog line " + std::to_string(i)));
        expectedLines.push_back("syslog line " + std::to_string(i));
    }
    // Waits until at least two of each have gone out, so the outage starts while the senders are
    // in the middle of the queues.
    ASSERT_TRUE(WaitHandled(2, 2));
    ASSERT_TRUE(kafka.SetBrokerDown(true));
    // Longer than a message may wait for delivery: sends fail and retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    ASSERT_TRUE(kafka.SetBrokerDown(false));
    // All twelve of each must arrive after the broker comes back, and ReadBack must see them in
    // push order, so failed sends are retried in place and not dropped or reordered.
    ASSERT_TRUE(WaitHandled(kItems, kItems));
    BaseCommStop();

    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(paths, expectedPaths);
    EXPECT_EQ(lines, expectedLines);
}

// With a spool, what a stop leaves queued is published by the next start of
// the same process, once each, ahead of what was pushed in between.
TEST_F(EndToEnd, SpoolKeepsWhatAStopLeavesQueued)
{
    testsupport::TempDir tmp;
    // The spool directory is set before Start so that Start can open the spool. It lives in the
    // test's temporary directory.
    host::SetAgentSetting("spooldir", tmp.File("spool"));
    ASSERT_TRUE(kafka.SetBrokerDown(true));
    // With the broker down, Start returns false, but the queues stay usable and the pushes below
    // are kept.
    EXPECT_FALSE(BaseCommStart());  // opens the spool; the producer cannot come up
    std::vector<std::string> expectedPaths, expectedLines;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(PushEventToSendQueue(static_cast<unsigned>(i + 1), WebshellEvent(i)));
        expectedPaths.push_back("/var/www/shell-" + std::to_string(i) + ".php");
        ASSERT_TRUE(PushSyslogToSendQueue("syslog line " + std::to_string(i)));
        expectedLines.push_back("syslog line " + std::to_string(i));
    }
    // Stop writes the four queued events and four queued lines to the spool, and logs one message
    // for each queue.
    BaseCommStop();
    EXPECT_EQ(log.Count("Send queue is kept in the spool at stop.[queue=event, kept=4]", 1), 1u);
    EXPECT_EQ(log.Count("Send queue is kept in the spool at stop.[queue=syslog, kept=4]", 1), 1u);
    // This line is pushed between the stop and the next start. The expected order puts it after
    // the four restored lines.
    ASSERT_TRUE(PushSyslogToSendQueue("syslog line after the stop"));
    expectedLines.push_back("syslog line after the stop");

    ASSERT_TRUE(kafka.SetBrokerDown(false));
    ASSERT_TRUE(BaseCommStart());
    EXPECT_EQ(log.Count("Send queue is restored from the spool.[queue=event, restored=4, corruptSkipped=0]", 1), 1u);
    // Five lines: the four restored from the spool plus the one pushed after the stop.
    ASSERT_TRUE(WaitHandled(4, 5));
    BaseCommStop();
    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(paths, expectedPaths);
    EXPECT_EQ(lines, expectedLines);
}

TEST_F(EndToEnd, StartFailsWithoutAProxyAddress)
{
    host::UnsetAgentSetting("mqproxyip");
    ASSERT_TRUE(PushSyslogToSendQueue("syslog never"));
    // Start fails before any client is built, so no connection reaches the proxy and the queued
    // line is never published.
    EXPECT_FALSE(BaseCommStart());
    EXPECT_EQ(log.Count("Get mq proxy ip failed.", 2), 1u);
    EXPECT_FALSE(log.Contains("Get mq proxy ip success.[mqProxyIp=" + kafka.ProxyAddress() + "]"));
    EXPECT_EQ(kafka.ProxyConnections(), 0u);
}

TEST_F(EndToEnd, StartFailsWhenTheProducerCannotBeInitialised)
{
    // No proxy listens on this address.
    host::SetAgentSetting("mqproxyip", "127.255.255.1");
    // Nothing listens on the address set above, so producer setup fails after the address is read.
    // The queued line must not reach the topic.
    ASSERT_TRUE(PushSyslogToSendQueue("syslog never"));
    EXPECT_FALSE(BaseCommStart());
    EXPECT_EQ(log.Count("Get mq proxy ip success.[mqProxyIp=127.255.255.1]", 1), 1u);
    EXPECT_EQ(log.Count("Init kafka producer failed.", 2), 1u);
    BaseCommStop();
    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(EndToEnd, StopThenStartPublishesThroughANewClient)
{
    ASSERT_TRUE(BaseCommStart());
    ASSERT_TRUE(PushSyslogToSendQueue("syslog first"));
    ASSERT_TRUE(WaitHandled(0, 1));
    BaseCommStop();
    // Connections are counted across both starts, so the second start must raise the count above
    // this value.
    size_t connections = kafka.ProxyConnections();

    ASSERT_TRUE(BaseCommStart());
    EXPECT_GT(kafka.ProxyConnections(), connections) << "a new client bootstraps through the proxy";
    ASSERT_TRUE(PushSyslogToSendQueue("syslog second"));
    ASSERT_TRUE(PushEventToSendQueue(1, WebshellEvent(1)));
    ASSERT_TRUE(WaitHandled(1, 2));
    BaseCommStop();

    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"syslog first", "syslog second"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/var/www/shell-1.php"}));
}

// A message larger than Kafka takes is refused for good: it is discarded
// with an error, and what was queued behind it follows, in order, on each
// queue.
TEST_F(EndToEnd, AMessageKafkaRefusesIsDiscardedAndTheRestFollowsInOrder)
{
    // The prefix is 7 bytes, so the line is exactly 2000000 bytes, the size the refusal message
    // reports.
    const std::string largeLine = "syslog " + std::string(2000000 - 7, 'x');
    const std::string largeEvent =
        R"({"eventType":"webshell","eventTime":"2024-05-06 07:08:09","eventContent":{"path":"/var/www/large.php",)"
        R"("context":")" +
        std::string(1000000, 'c') + R"("}})";
    ASSERT_TRUE(PushSyslogToSendQueue("syslog small-1"));
    ASSERT_TRUE(PushSyslogToSendQueue(largeLine));
    ASSERT_TRUE(PushSyslogToSendQueue("syslog small-2"));
    ASSERT_TRUE(PushSyslogToSendQueue("syslog small-3"));
    ASSERT_TRUE(PushEventToSendQueue(1, WebshellEvent(1)));
    ASSERT_TRUE(PushEventToSendQueue(2, largeEvent));
    ASSERT_TRUE(PushEventToSendQueue(3, WebshellEvent(2)));
    ASSERT_TRUE(PushEventToSendQueue(4, WebshellEvent(3)));
    ASSERT_TRUE(BaseCommStart());
    // Four of each includes the refused message on each queue, because a discard counts as
    // handled.
    ASSERT_TRUE(WaitHandled(4, 4));
    BaseCommStop();

    EXPECT_EQ(log.Count("Kafka refused the message for good, discard it.[queue=syslog, size=2000000]", 2), 1u);
    size_t eventRefusals = 0;
    const std::string eventRefusal = "Kafka refused the message for good, discard it.[queue=event, size=";
    for (const host::LogRecord& r : log.Records()) {
        if (r.message.compare(0, eventRefusal.size(), eventRefusal) == 0) {
            ++eventRefusals;
            EXPECT_EQ(r.level, 2);
            EXPECT_EQ(r.sourcePath, "src/common/basecomm/httpcomm/net_comm");
            // The number after "size=" is the envelope's size. It must be larger than 2000000 even
            // though the event's context is only 1000000 bytes.
            EXPECT_GT(std::stoull(r.message.substr(eventRefusal.size())), 2000000u) << "the envelope's size";
        }
    }
    EXPECT_EQ(eventRefusals, 1u);
    std::map<std::string, unsigned long long> totals = CounterTotals(log);
    EXPECT_EQ(totals["eventPublished"], 3u);
    EXPECT_EQ(totals["eventUndeliverable"], 1u);
    EXPECT_EQ(totals["syslogPublished"], 3u);
    EXPECT_EQ(totals["syslogUndeliverable"], 1u);
    // Zero retries on both queues shows that a refused message is discarded at once and not
    // retried.
    EXPECT_EQ(totals["eventRetries"] + totals["syslogRetries"], 0u);

    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(paths, (std::vector<std::string>{"/var/www/shell-1.php", "/var/www/shell-2.php", "/var/www/shell-3.php"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"syslog small-1", "syslog small-2", "syslog small-3"}));
}

TEST_F(EndToEnd, StartWhileRunningMakesNoSecondSetOfThreads)
{
    ASSERT_TRUE(BaseCommStart());
    size_t tasks = host::RegisteredTaskCount();
    // Clearing the capture means the checks below see only what the second Start logs.
    log.Clear();
    EXPECT_TRUE(BaseCommStart());
    EXPECT_EQ(log.Count("Sending threads are already running.", 1), 1u);
    EXPECT_FALSE(log.Contains("Start sending message thread success."));
    EXPECT_FALSE(log.Contains("Init kafka producer success."));
    // The second Start registers no new tasks, so the task count is unchanged. The line below is
    // still published exactly once.
    EXPECT_EQ(host::RegisteredTaskCount(), tasks);
    ASSERT_TRUE(PushSyslogToSendQueue("syslog once"));
    ASSERT_TRUE(WaitHandled(0, 1));
    BaseCommStop();
    std::vector<std::string> paths, lines;
    ReadBack(paths, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"syslog once"}));
}

}  // namespace
