// The Kafka transport: asks the host for the message-queue proxy address,
// creates a producer client for it and the fixed topic, converts each event
// through the event adapter and publishes events and syslog lines to the
// same topic.
//
// Thread-safety: SendEvent and SendSyslog run on the two sending threads and
// share the client (which accepts concurrent sends). StartTransport runs on
// the controlling thread while the senders poll IsReady(); the client is set
// before the ready flag is published. StopTransport and the destructor run
// after the sending threads have been stopped.
#ifndef ZEDO_COMMON_BASECOMM_HTTPCOMM_NET_COMM_H
#define ZEDO_COMMON_BASECOMM_HTTPCOMM_NET_COMM_H

#include <atomic>
#include <map>
#include <string>

#include "common/basecomm/common/net_comm_base.h"

class CKafkaClient;

namespace Common {
namespace BaseComm {

// The topic of every outgoing message; a process-wide object defined with
// the others of the exported interface.
extern const std::string KAFKA_TOPIC;
constexpr int KAFKA_PROXY_PORT = 32018;

class NetComm : public NetCommBase {
public:
    NetComm();
    // Deletes the client, if any, without closing its producer.
    ~NetComm() override;

    void SendControlMsg(void* first, void* second) override;
    bool InitTransport() override;
    // True once the producer is up; a new client replaces the previous one.
    bool StartTransport() override;
    // Closes the producer if it is up; the client object stays allocated.
    void StopTransport() override;
    // Converts, then publishes; SEND_DISCARD when the adapter refuses,
    // SEND_REFUSED (with an error log) when the client refuses the message
    // for good, SEND_RETRY when the send failed otherwise.
    SendResult SendEvent(const std::string& message) override;
    SendResult SendSyslog(const std::string& line) override;
    bool IsReady() override;

private:
    SendResult Publish(const std::string& text, const char* queue);

    std::atomic<bool> producerReady;
    std::map<std::string, std::string> producerConfig;
    CKafkaClient* kafkaClient;
};

}  // namespace BaseComm
}  // namespace Common

#endif
