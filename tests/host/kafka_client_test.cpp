// The host's Kafka client against the embedded Kafka: acknowledgement as the
// success of a send, bounded waits, concurrent sends, and no late delivery
// of a message whose send was reported failed.
#include <gtest/gtest.h>

#include <chrono>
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
    void TearDown() override { host::SetKafkaClientTimeouts(0, 0); }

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
    EXPECT_EQ(client.sendEvent(kTopic, "first", 0, 1), 0);
    // Without a wait the message is only queued; the close flushes it.
    EXPECT_EQ(client.sendEvent(kTopic, "second", 0, 0), 0);
    client.closeProducer();
    EXPECT_EQ(Topic(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(KafkaClientTest, InitFailsWithinItsBoundWhenNothingListens)
{
    CKafkaClient client("127.0.0.1", 1, kTopic);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client.initProducer({}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(client.sendEvent(kTopic, "never", 0, 1), 0);
}

TEST_F(KafkaClientTest, RefusedSettingFailsInit)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    EXPECT_NE(client.initProducer({{"acks", "sometimes"}}), 0);
}

TEST_F(KafkaClientTest, SendsBeforeInitAndAfterCloseFail)
{
    CKafkaClient client(kafka.ProxyAddress(), kProxyPort, kTopic);
    EXPECT_NE(client.sendEvent(kTopic, "early", 0, 1), 0);
    ASSERT_EQ(client.initProducer({}), 0);
    client.closeProducer();
    EXPECT_NE(client.sendEvent(kTopic, "late", 0, 1), 0);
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
    EXPECT_NE(client.sendEvent(kTopic, "lost-in-outage", 0, 1), 0);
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

}  // namespace
