// The host agent's Kafka producer client. Declared here, defined by the host.
#ifndef ZEDO_PLATFORM_KAFKA_CLIENT_H
#define ZEDO_PLATFORM_KAFKA_CLIENT_H

#include <map>
#include <string>

// Results of CKafkaClient::sendEvent. Any other non-zero value counts as
// KAFKA_SEND_RETRY.
constexpr int KAFKA_SEND_OK = 0;       // accepted for delivery (acknowledged, with waitForDelivery 1)
constexpr int KAFKA_SEND_RETRY = 1;    // not delivered, may succeed later (broker down, timeout, queue full)
constexpr int KAFKA_SEND_REFUSED = 2;  // refused for good: this message can never be delivered (too large, invalid)

class CKafkaClient {
public:
    // host: address of the message-queue proxy; port: its port; topic: the
    // topic messages go to.
    CKafkaClient(const std::string& host, int port, const std::string& topic);
    virtual ~CKafkaClient();

    // 0 when the producer is ready to publish (a broker answered in time).
    int initProducer(const std::map<std::string, std::string>& settings);
    // Publishes message to partition `partition` of topic (a negative
    // partition lets the client choose). With waitForDelivery 1 it returns
    // KAFKA_SEND_OK only once the broker has acknowledged the message; with 0
    // once the message is queued in the client. KAFKA_SEND_RETRY when it was
    // not delivered but may be sent again later (it is then not delivered
    // behind the caller's back); KAFKA_SEND_REFUSED when the client or the
    // broker refuses this message itself (too large, invalid), so that
    // sending it again can never succeed. Callable from several threads at
    // once.
    int sendEvent(const std::string& topic, const std::string& message, int partition, int waitForDelivery);
    // Flushes what is queued (bounded) and releases the producer.
    void closeProducer();

    CKafkaClient(const CKafkaClient&) = delete;
    CKafkaClient& operator=(const CKafkaClient&) = delete;

private:
    struct Impl;
    Impl* impl;
};

#endif
