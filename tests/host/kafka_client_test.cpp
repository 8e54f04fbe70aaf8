// The host's Kafka client against the embedded Kafka: acknowledgement as the
// success of a send, bounded waits, concurrent sends, no late delivery of a
// message whose send was reported failed, and a message refused for good
// told apart from one that may pass later; the idempotent producer kept
// through leader moves; the proxy port setting and the bootstrap address it
// makes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "embedded_kafka.h"
#include "host_control.h"
#include "platform/kafka_client.h"

namespace {

const std::string kTopic = "topic_tav_nmlog_os";
constexpr int kProxyPort = 32018;

class KafkaClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::SetKafkaClientTimeouts(1500, 1500);
        ASSERT_TRUE(kafka.Start(kTopic)) << kafka.Error();
    }
    void TearDown() override
    {
        host::SetKafkaClientTimeouts(0, 0);
        host::ClearAgentSettingOverrides();
    }

    std::vector<std::string> Topic()
    {
        std::vector<std::string> messages;
        EXPECT_TRUE(kafka.ReadTopic(kTopic, messages));
        return messages;
    }

    host::EmbeddedKafka kafka;
};

TEST_F(KafkaClientTest, SendReturnsZeroOnceTheBrokerHasTheMessage)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    EXPECT_GE(kafka.ProxyConnections(), 1u);
    EXPECT_EQ(client.sendEvent(kTopic, "first", 0, 1), KAFKA_SEND_OK);
    // Without a wait the message is only queued; the close flushes it.
    EXPECT_EQ(client.sendEvent(kTopic, "second", 0, 0), KAFKA_SEND_OK);
    client.closeProducer();
    EXPECT_EQ(Topic(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(KafkaClientTest, InitFailsWithinItsBoundWhenNothingListens)
{
    CKafkaClient client("127.0.0.1", 1, kTopic);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client.initProducer({}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(client.sendEvent(kTopic, "never", 0, 1), KAFKA_SEND_RETRY);
}

TEST_F(KafkaClientTest, RefusedSettingFailsInit)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    EXPECT_NE(client.initProducer({{"acks", "sometimes"}}), 0);
}

TEST_F(KafkaClientTest, SendsBeforeInitAndAfterCloseFail)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    EXPECT_EQ(client.sendEvent(kTopic, "early", 0, 1), KAFKA_SEND_RETRY);
    ASSERT_EQ(client.initProducer({}), 0);
    client.closeProducer();
    EXPECT_EQ(client.sendEvent(kTopic, "late", 0, 1), KAFKA_SEND_RETRY);
    client.closeProducer();  // a second close is harmless
    EXPECT_TRUE(Topic().empty());
}

TEST_F(KafkaClientTest, ConcurrentSendsArriveOnceInEachSendersOrder)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    constexpr int kPerThread = 25;
    auto sender = [&](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(client.sendEvent(kTopic, prefix + std::to_string(i), 0, 1), 0);
        }
    };
    std::thread a(sender, "a");
    std::thread b(sender, "b");
    a.join();
    b.join();
    client.closeProducer();
    std::vector<std::string> fromA, fromB;
    for (const std::string& m : Topic()) {
        (m[0] == 'a' ? fromA : fromB).push_back(m.substr(1));
    }
    ASSERT_EQ(fromA.size(), static_cast<size_t>(kPerThread));
    ASSERT_EQ(fromB.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(fromA[i], std::to_string(i));
        EXPECT_EQ(fromB[i], std::to_string(i));
    }
}

TEST_F(KafkaClientTest, FailedSendDuringOutageIsNeverDeliveredLater)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    ASSERT_EQ(client.sendEvent(kTopic, "before", 0, 1), 0);
    ASSERT_TRUE(kafka.SetBrokerDown(true));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.sendEvent(kTopic, "lost-in-outage", 0, 1), KAFKA_SEND_RETRY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    ASSERT_TRUE(kafka.SetBrokerDown(false));
    // Retried after the outage, as the core does: it must arrive once.
    int result = 1;
    for (int attempt = 0; attempt < 10 && result != 0; ++attempt) {
        result = client.sendEvent(kTopic, "lost-in-outage", 0, 1);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.sendEvent(kTopic, "after", 0, 1), 0);
    client.closeProducer();
    EXPECT_EQ(Topic(), (std::vector<std::string>{"before", "lost-in-outage", "after"}));
}

// A message over the client's size limit is refused at once, with or
// without a wait, and those behind it still go out.
TEST_F(KafkaClientTest, MessageOverTheSizeLimitIsRefusedForGood)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    const std::string large(2000000, 'x');
    const std::string justOver(1000001, 'y');
    EXPECT_EQ(client.sendEvent(kTopic, large, 0, 1), KAFKA_SEND_REFUSED);
    EXPECT_EQ(client.sendEvent(kTopic, justOver, 0, 0), KAFKA_SEND_REFUSED);
    EXPECT_EQ(client.sendEvent(kTopic, "small", 0, 1), KAFKA_SEND_OK);
    client.closeProducer();
    EXPECT_EQ(Topic(), (std::vector<std::string>{"small"}));
}

// What the broker answers decides: an error about the message itself is a
// refusal; a passing one (request timed out) is retried by the client
// within its time bound and the message arrives.
TEST_F(KafkaClientTest, BrokerErrorsAreSortedIntoRefusedAndPassing)
{
    struct Case {
        int brokerError;
        int expected;
    };
    const Case cases[] = {
        {10, KAFKA_SEND_REFUSED},  // message size too large
        {2, KAFKA_SEND_REFUSED},   // invalid (corrupt) message
        {18, KAFKA_SEND_REFUSED},  // record list too large
        {87, KAFKA_SEND_REFUSED},  // invalid record
        {7, KAFKA_SEND_OK},        // request timed out
    };
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    std::vector<std::string> expectedTopic;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brokerError);
        ASSERT_TRUE(kafka.FailNextProduces(c.brokerError));
        const std::string first = "first-" + std::to_string(c.brokerError);
        EXPECT_EQ(client.sendEvent(kTopic, first, 0, 1), c.expected);
        if (c.expected == KAFKA_SEND_OK) {
            expectedTopic.push_back(first);
        }
        const std::string next = "after-" + std::to_string(c.brokerError);
        EXPECT_EQ(client.sendEvent(kTopic, next, 0, 1), KAFKA_SEND_OK);
        expectedTopic.push_back(next);
    }
    client.closeProducer();
    EXPECT_EQ(Topic(), expectedTopic);
}

// An error message that starts with prefix (its reason varies).
bool Logged(const host::LogCapture& log, const std::string& prefix)
{
    for (const host::LogRecord& record : log.Records()) {
        if (record.level == 2 && record.message.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// acks=all with idempotence is what lets a send retried after a leader move
// arrive once and in order; a setting that would weaken it without turning
// idempotence off is refused at init, not taken quietly.
TEST_F(KafkaClientTest, SettingsThatWouldWeakenIdempotenceFailInit)
{
    const std::map<std::string, std::string> cases[] = {
        {{"acks", "1"}},
        {{"max.in.flight", "6"}},
        {{"retries", "0"}},
    };
    for (const auto& settings : cases) {
        SCOPED_TRACE(settings.begin()->first);
        CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
        host::LogCapture log;
        EXPECT_NE(client.initProducer(settings), 0);
        EXPECT_TRUE(Logged(log, "Kafka producer not created.[reason="));
    }
}

// The agent setting "mqproxyport" decides the port when it is set, whatever
// the port given to the constructor (the library always gives 32018); a
// setting that is no port fails the start instead of falling back.
TEST_F(KafkaClientTest, ProxyPortSettingOverridesThePortGiven)
{
    host::SetKafkaClientTimeouts(500, 1500);
    {
        host::SetAgentSetting("mqproxyport", std::to_string(kProxyPort));
        CKafkaClient client(kafka.ProxyAddress(), 1, kTopic);
        ASSERT_EQ(client.initProducer({}), 0);
        EXPECT_EQ(client.sendEvent(kTopic, "through the set port", 0, 1), KAFKA_SEND_OK);
        client.closeProducer();
    }
    {
        host::SetAgentSetting("mqproxyport", "1");  // nothing listens there
        CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
        host::LogCapture log;
        EXPECT_NE(client.initProducer({}), 0);
        EXPECT_TRUE(Logged(log, "Kafka broker not reachable.[bootstrap=" + kafka.ProxyAddress() + ":1, reason="));
    }
    for (const char* invalid : {"0", "65536", "port", "-1", "32018 x", "+32018", "99999999999999999999"}) {
        SCOPED_TRACE(invalid);
        host::SetAgentSetting("mqproxyport", invalid);
        CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
        host::LogCapture log;
        EXPECT_NE(client.initProducer({}), 0);
        EXPECT_EQ(log.Count(std::string("Kafka proxy port setting invalid.[mqproxyport=") + invalid + "]", 2), 1u);
    }
    host::UnsetAgentSetting("mqproxyport");
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    client.closeProducer();
    EXPECT_EQ(Topic(), (std::vector<std::string>{"through the set port"}));
}

// An IPv6 proxy address goes into brackets: the client connects to a
// listener on [::1] at the set port.
TEST_F(KafkaClientTest, Ipv6ProxyAddressBecomesABracketedBootstrap)
{
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in6 at = {};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(at);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr*>(&at), &length) != 0) {
        close(listener);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::string port = std::to_string(ntohs(at.sin6_port));
    host::SetKafkaClientTimeouts(500, 1500);
    host::SetAgentSetting("mqproxyport", port);
    for (const char* address : {"::1", "[::1]"}) {
        SCOPED_TRACE(address);
        CKafkaClient client(address, kProxyPort, kTopic);
        host::LogCapture log;
        EXPECT_NE(client.initProducer({}), 0);  // the listener speaks no Kafka
        struct pollfd wait = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 10000), 1) << "the client never connected to [::1]:" << port;
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) {
            close(accepted);
        }
        EXPECT_TRUE(Logged(log, "Kafka broker not reachable.[bootstrap=[::1]:" + port + ", reason="));
    }
    close(listener);
}

// A cluster of three whose partition leader moves every few sends, as in a
// rolling restart: two threads send at once, one of them moving the leader
// after every few of its sends, so that the next sends of both go to a
// broker that no longer leads. Every send succeeds, and each thread's
// messages are in the topic once, in its order: a produce retried to the new
// leader is neither lost nor written twice.
TEST(KafkaClientLeaderMove, SendsArriveOnceInOrderWhileTheLeaderMoves)
{
    host::EmbeddedKafka kafka;
    ASSERT_TRUE(kafka.Start(kTopic, "", kProxyPort, 3)) << kafka.Error();
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    ASSERT_EQ(client.initProducer({}), 0);
    constexpr int kPerThread = 60;
    constexpr int kSendsPerMove = 5;
    int moves = 0;  // the mover's own
    auto sender = [&](const std::string& prefix, bool mover) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(client.sendEvent(kTopic, prefix + std::to_string(i), 0, 1), KAFKA_SEND_OK) << prefix << i;
            if (mover && (i + 1) % kSendsPerMove == 0) {
                int leader = 0;
                EXPECT_TRUE(kafka.MoveLeader(leader));
                EXPECT_EQ(leader, (moves + 1) % 3 + 1) << "the leader goes round the brokers in turn";
                ++moves;
            }
        }
    };
    std::thread a(sender, "a", true);
    std::thread b(sender, "b", false);
    a.join();
    b.join();
    client.closeProducer();
    EXPECT_EQ(moves, kPerThread / kSendsPerMove);
    std::vector<std::string> messages, fromA, fromB;
    ASSERT_TRUE(kafka.ReadTopic(kTopic, messages, 30000));
    for (const std::string& m : messages) {
        (m[0] == 'a' ? fromA : fromB).push_back(m.substr(1));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kPerThread; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(fromA, expected);
    EXPECT_EQ(fromB, expected);
}

}  // namespace
