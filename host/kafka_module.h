// The entry table of the stand-in's Kafka module (libzedohost_kafka.so).
//
// The module holds the Kafka client over librdkafka and the embedded Kafka.
// libzedohost.so opens it from its own directory the first time either is
// needed and forwards CKafkaClient, host::EmbeddedKafka and
// host::SetKafkaClientTimeouts to it through this table, so that a program
// that never makes one does not load librdkafka (nor OpenSSL and SASL behind
// it). Objects cross the table as opaque pointers to the module's own
// classes; both sides are built together from this header.
#ifndef ZEDO_HOST_KAFKA_MODULE_H
#define ZEDO_HOST_KAFKA_MODULE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host {

// Raised whenever the table changes, so that a stale module beside a newer
// libzedohost.so is refused instead of called wrongly.
constexpr int KAFKA_MODULE_VERSION = 4;

struct KafkaModule {
    int version;

    void* (*newClient)(const std::string& host, int port, const std::string& topic);
    void (*deleteClient)(void* client);
    int (*initProducer)(void* client, const std::map<std::string, std::string>& settings);
    int (*sendEvent)(void* client, const std::string& topic, const std::string& message, int partition,
                     int waitForDelivery);
    void (*closeProducer)(void* client);
    void (*setClientTimeouts)(int initMs, int messageMs);

    void* (*newEmbeddedKafka)();
    void (*deleteEmbeddedKafka)(void* kafka);
    bool (*start)(void* kafka, const std::string& topic, const std::string& proxyAddress, int proxyPort,
                  int brokers);
    void (*stop)(void* kafka);
    const std::string& (*proxyAddress)(const void* kafka);
    std::string (*brokerAddress)(const void* kafka);
    const std::string& (*error)(const void* kafka);
    bool (*setBrokerDown)(void* kafka, bool down);
    bool (*moveLeader)(void* kafka, int& leader);
    bool (*failNextProduces)(void* kafka, int error, int count);
    bool (*readTopic)(const void* kafka, const std::string& topic, std::vector<std::string>& messages,
                      int timeoutMs);
    size_t (*proxyConnections)(const void* kafka);
    bool (*watermarks)(const void* kafka, const std::string& topic, int64_t& low, int64_t& high, int timeoutMs);
};

}  // namespace host

// The module's one exported name.
#define ZEDO_KAFKA_MODULE_ENTRY "ZedoHostKafkaModule"
extern "C" const host::KafkaModule* ZedoHostKafkaModule();

#endif
