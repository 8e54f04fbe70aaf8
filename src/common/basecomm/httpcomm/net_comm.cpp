#include "common/basecomm/httpcomm/net_comm.h"

#include <new>

#include "common/basecomm/common/eventadapter/openning.h"
#include "platform/host_services.h"
#include "platform/kafka_client.h"
#include "platform/log.h"

#define COMM_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/httpcomm/net_comm", level, __VA_ARGS__)

namespace Common {
namespace BaseComm {

namespace {
// The two integers every publish passes to the client: partition 0 and a
// send that waits for the broker's acknowledgement (see the client).
constexpr int KAFKA_PARTITION = 0;
constexpr int KAFKA_WAIT_FOR_ACK = 1;
}  // namespace

NetComm::NetComm() : producerReady(false), kafkaClient(nullptr) {}

NetComm::~NetComm()
{
    delete kafkaClient;
    kafkaClient = nullptr;
}

void NetComm::SendControlMsg(void*, void*) {}

bool NetComm::InitTransport()
{
    return true;
}

bool NetComm::StartTransport()
{
    std::string proxyIp;
    if (!GetMqProxyIp(proxyIp)) {
        COMM_LOG(LOG_ERROR, "Get mq proxy ip failed.");
        return false;
    }
    COMM_LOG(LOG_INFO, "Get mq proxy ip success.[mqProxyIp=%s]", proxyIp.c_str());

    CKafkaClient* client = new (std::nothrow) CKafkaClient(proxyIp, KAFKA_PROXY_PORT, KAFKA_TOPIC);
    CKafkaClient* previous = kafkaClient;
    kafkaClient = client;
    delete previous;
    if (client == nullptr) {
        return false;
    }

    if (kafkaClient->initProducer(producerConfig) != 0) {
        COMM_LOG(LOG_ERROR, "Init kafka producer failed.");
        return false;
    }
    COMM_LOG(LOG_INFO, "Init kafka producer success.");
    producerReady.store(true, std::memory_order_release);
    return true;
}

void NetComm::StopTransport()
{
    if (!producerReady.load(std::memory_order_acquire)) {
        return;
    }
    if (kafkaClient != nullptr) {
        kafkaClient->closeProducer();
    }
    producerReady.store(false, std::memory_order_release);
}

// A message the client or the broker refuses for good is dropped, so that it
// does not hold up its queue; every other failure may pass and is retried.
SendResult NetComm::Publish(const std::string& text, const char* queue)
{
    int result = kafkaClient->sendEvent(KAFKA_TOPIC, text, KAFKA_PARTITION, KAFKA_WAIT_FOR_ACK);
    if (result == KAFKA_SEND_OK) {
        return SEND_OK;
    }
    if (result == KAFKA_SEND_REFUSED) {
        COMM_LOG(LOG_ERROR, "Kafka refused the message for good, discard it.[queue=%s, size=%zu]", queue,
                 text.size());
        return SEND_REFUSED;
    }
    return SEND_RETRY;
}

SendResult NetComm::SendEvent(const std::string& message)
{
    std::string converted;
    if (!ConvertEventMessage(message, converted)) {
        return SEND_DISCARD;
    }
    return Publish(converted, "event");
}

SendResult NetComm::SendSyslog(const std::string& line)
{
    return Publish(line, "syslog");
}

bool NetComm::IsReady()
{
    return producerReady.load(std::memory_order_acquire);
}

}  // namespace BaseComm
}  // namespace Common
