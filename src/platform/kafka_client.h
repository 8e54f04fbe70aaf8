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

    // 0 when the producer is ready to publish.
    int initProducer(const std::map<std::string, std::string>& settings);
    // 0 when the message was accepted for delivery; non-zero when it was not
    // and may be sent again later. Callable from several threads at once.
    int sendEvent(const std::string& topic, const std::string& message, int partitionHint, int flags);
    void closeProducer();

    CKafkaClient(const CKafkaClient&) = delete;
    CKafkaClient& operator=(const CKafkaClient&) = delete;

private:
    struct Impl;
    Impl* impl;
};

#endif
