// The host agent's Kafka producer client. Declared here, defined by the host.
#ifndef ZEDO_PLATFORM_KAFKA_CLIENT_H
#define ZEDO_PLATFORM_KAFKA_CLIENT_H

#include <map>
#include <string>

class CKafkaClient {
public:
    // host: address of the message-queue proxy; port: its port; topic: the
    // topic messages go to.
    CKafkaClient(const std::string& host, int port, const std::string& topic);
    virtual ~CKafkaClient();

    // 0 when the producer is ready to publish (a broker answered in time).
    int initProducer(const std::map<std::string, std::string>& settings);
    // Publishes message to partition `partition` of topic (a negative
    // partition lets the client choose). With waitForDelivery 1 it returns 0
    // only once the broker has acknowledged the message, non-zero when it did
    // not (the message may then be sent again later and is not delivered
    // behind the caller's back); with 0 it returns 0 once the message is
    // queued in the client. Callable from several threads at once.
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
