// The Kafka module's entry table: plain functions over the module's own
// CKafkaClient and EmbeddedKafka, which stay hidden inside the module.
#include "kafka_module.h"

#include <new>

#include "embedded_kafka.h"
#include "host_control.h"
#include "platform/kafka_client.h"

namespace host {
namespace {

// These casts are valid only for pointers made by the table's new entries below.
CKafkaClient* Client(void* client)
{
    return static_cast<CKafkaClient*>(client);
}

EmbeddedKafka* Kafka(void* kafka)
{
    return static_cast<EmbeddedKafka*>(kafka);
}

// Const overload for the entries that take a const object.
const EmbeddedKafka* Kafka(const void* kafka)
{
    return static_cast<const EmbeddedKafka*>(kafka);
}

// The initialisers are positional and must follow the field order of KafkaModule. Two entries of
// the same type, such as deleteClient and closeProducer, would still compile if swapped.
// Captureless lambdas convert to the function pointers. The entries returning const std::string&
// spell out that return type, since a deduced one would be a copy and would not match the field.
const KafkaModule g_module = {
    KAFKA_MODULE_VERSION,

    [](const std::string& host, int port, const std::string& topic) -> void* {
        // nothrow new makes an allocation failure return null, which the caller reads as no
        // client.
        return new (std::nothrow) CKafkaClient(host, port, topic);
    },
    [](void* client) { delete Client(client); },
    [](void* client, const std::map<std::string, std::string>& settings) {
        return Client(client)->initProducer(settings);
    },
    [](void* client, const std::string& topic, const std::string& message, int partition, int waitForDelivery) {
        return Client(client)->sendEvent(topic, message, partition, waitForDelivery);
    },
    [](void* client) { Client(client)->closeProducer(); },
    [](int initMs, int messageMs) { SetKafkaClientTimeouts(initMs, messageMs); },

    []() -> void* { return new (std::nothrow) EmbeddedKafka; },
    [](void* kafka) { delete Kafka(kafka); },
    [](void* kafka, const std::string& topic, const std::string& proxyAddress, int proxyPort, int brokers) {
        // Each entry of this kind casts the opaque pointer back and calls the matching method of
        // the module's EmbeddedKafka.
        return Kafka(kafka)->Start(topic, proxyAddress, proxyPort, brokers);
    },
    [](void* kafka) { Kafka(kafka)->Stop(); },
    [](const void* kafka) -> const std::string& { return Kafka(kafka)->ProxyAddress(); },
    [](const void* kafka) { return Kafka(kafka)->BrokerAddress(); },
    [](const void* kafka) -> const std::string& { return Kafka(kafka)->Error(); },
    [](void* kafka, bool down) { return Kafka(kafka)->SetBrokerDown(down); },
    [](void* kafka, int& leader) { return Kafka(kafka)->MoveLeader(leader); },
    [](void* kafka, int error, int count) { return Kafka(kafka)->FailNextProduces(error, count); },
    [](const void* kafka, const std::string& topic, std::vector<std::string>& messages, int timeoutMs) {
        return Kafka(kafka)->ReadTopic(topic, messages, timeoutMs);
    },
    [](const void* kafka) { return Kafka(kafka)->ProxyConnections(); },
    [](const void* kafka, const std::string& topic, int64_t& low, int64_t& high, int timeoutMs) {
        return Kafka(kafka)->Watermarks(topic, low, high, timeoutMs);
    },
};

}  // namespace
}  // namespace host

// extern "C" keeps the name unmangled so dlsym finds it by ZEDO_KAFKA_MODULE_ENTRY. Default
// visibility keeps it exported even in a build that hides other symbols.
extern "C" __attribute__((visibility("default"))) const host::KafkaModule* ZedoHostKafkaModule()
{
    // The table is static, so the pointer stays valid for as long as the module is loaded.
    return &host::g_module;
}
