// The host's Kafka producer client over librdkafka.
//
// The two integers of sendEvent:
//   partition        the partition the message goes to; 0 is the topic's
//                    first partition (the library always passes 0, so events
//                    and syslog lines share one ordered partition); a
//                    negative value lets the partitioner choose.
//   waitForDelivery  1: return only once the delivery report has arrived,
//                    0 when the broker acknowledged the message (acks=all),
//                    non-zero when it did not; 0: return 0 as soon as the
//                    message is queued in the producer.
//
// Results: KAFKA_SEND_OK, KAFKA_SEND_RETRY, or KAFKA_SEND_REFUSED when
// librdkafka (at produce time) or the broker (in the delivery report)
// refuses this very message: larger than message.max.bytes or the broker's
// own limit, or invalid. Every other failure may pass and is RETRY.
//
// The broker bootstrapped from is the proxy address given to the constructor
// on the agent setting "mqproxyport" when it is set (a number from 1 to
// 65535; initProducer fails on anything else), else on the port given; an
// IPv6 address is put in brackets ("[::1]:32018"). Both are taken at each
// initProducer.
//
// Defaults, overridden by the entries of the map given to initProducer:
// acks=all, enable.idempotence=true, message.max.bytes=1000000 (a larger
// message is refused), message.timeout.ms=5000 (librdkafka
// itself fails a message it could not deliver in that time, so a send that
// reported failure is never delivered later behind the caller's back),
// linger.ms=0, reconnect backoff 100 ms to 1 s. initProducer waits up to
// 3 s for a broker to answer a metadata request; sendEvent waits up to the
// message timeout plus 2 s for its delivery report; closeProducer flushes
// for up to 5 s. A poll thread serves the delivery reports, so several
// threads may send at once.
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "host_control.h"
#include "platform/host_services.h"
#include "platform/kafka_client.h"

#define KAFKA_LOG(level, ...) LoggerWriteLog(2, 0, (level), "kafka", "host/kafka_client", __LINE__, 0, __VA_ARGS__)

namespace host {
namespace {

std::atomic<int> g_initTimeoutMs{3000};
std::atomic<int> g_messageTimeoutMs{5000};
constexpr int kDeliveryGraceMs = 2000;
constexpr int kFlushTimeoutMs = 5000;
constexpr int kPollIntervalMs = 50;
constexpr const char* kMessageMaxBytes = "1000000";

// Errors that concern the message itself, so that no later attempt can
// succeed; everything else (timeouts, a broker away, a full local queue)
// may pass.
int SendResultOf(rd_kafka_resp_err_t error)
{
    switch (error) {
        case RD_KAFKA_RESP_ERR_NO_ERROR:
            return KAFKA_SEND_OK;
        case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
        case RD_KAFKA_RESP_ERR_INVALID_MSG:
        case RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE:
        case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
        case RD_KAFKA_RESP_ERR_INVALID_RECORD:
            return KAFKA_SEND_REFUSED;
        default:
            return KAFKA_SEND_RETRY;
    }
}

// One message's delivery report, shared by the sender and the report
// callback (which may outlive the sender's wait).
struct Delivery {
    std::mutex mutex;
    std::condition_variable done;
    bool reported = false;
    rd_kafka_resp_err_t error = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void*)
{
    auto* holder = static_cast<std::shared_ptr<Delivery>*>(message->_private);
    if (holder == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock((*holder)->mutex);
        (*holder)->reported = true;
        (*holder)->error = message->err;
    }
    (*holder)->done.notify_all();
    delete holder;
}

// librdkafka's own messages go to the debug level: a failure the caller must
// know of is reported by the result of the call.
void OnLog(const rd_kafka_t*, int, const char* facility, const char* text)
{
    KAFKA_LOG(0, "librdkafka %s: %s", facility, text);
}

void OnError(rd_kafka_t*, int error, const char* reason, void*)
{
    KAFKA_LOG(0, "librdkafka error: %s: %s", rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(error)), reason);
}

// host:port as bootstrap.servers takes it: an IPv6 address in brackets, so
// that the port is not read as its last group.
std::string BootstrapServer(const std::string& host, int port)
{
    bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The proxy's port: the agent setting "mqproxyport" when it is set, else the
// port given. False (logged) when the setting is not a port number: a port
// that was asked for is never replaced by another.
bool ProxyPort(int given, int& port)
{
    std::string text;
    if (!GetAgentStringConfig("mqproxyport", text) || text.empty()) {
        port = given;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = text[0] >= '0' && text[0] <= '9' ? strtol(text.c_str(), &end, 10) : 0;
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < 1 || parsed > 65535) {
        KAFKA_LOG(2, "Kafka proxy port setting invalid.[mqproxyport=%s]", EscapeControlCharacters(text, 256).c_str());
        return false;
    }
    port = static_cast<int>(parsed);
    return true;
}

}  // namespace

void SetKafkaClientTimeouts(int initMs, int messageMs)
{
    g_initTimeoutMs.store(initMs > 0 ? initMs : 3000);
    g_messageTimeoutMs.store(messageMs > 0 ? messageMs : 5000);
}

}  // namespace host

using host::Delivery;
using host::kFlushTimeoutMs;
using host::kPollIntervalMs;

struct CKafkaClient::Impl {
    std::string host;
    int port = 0;
    std::string bootstrap;
    std::string topic;
    int deliveryWaitMs = 0;

    std::shared_mutex lifecycle;  // shared by sends, exclusive for init and close
    rd_kafka_t* producer = nullptr;
    std::atomic<bool> polling{false};
    std::thread poller;

    void StartPolling()
    {
        polling.store(true);
        poller = std::thread([this] {
            while (polling.load()) {
                rd_kafka_poll(producer, kPollIntervalMs);
            }
        });
    }

    // Ends the poll thread, hands every message still held back to its
    // sender as failed, and releases the producer.
    void Release()
    {
        if (producer == nullptr) {
            return;
        }
        polling.store(false);
        if (poller.joinable()) {
            poller.join();
        }
        rd_kafka_purge(producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_poll(producer, 0);
        rd_kafka_destroy(producer);
        producer = nullptr;
    }
};

CKafkaClient::CKafkaClient(const std::string& host, int port, const std::string& topic) : impl(new Impl)
{
    impl->host = host;
    impl->port = port;
    impl->topic = topic;
}

CKafkaClient::~CKafkaClient()
{
    {
        std::unique_lock<std::shared_mutex> lock(impl->lifecycle);
        impl->Release();
    }
    delete impl;
}

int CKafkaClient::initProducer(const std::map<std::string, std::string>& settings)
{
    using namespace host;
    std::unique_lock<std::shared_mutex> lock(impl->lifecycle);
    if (impl->producer != nullptr) {
        return 0;
    }
    int port = 0;
    if (!ProxyPort(impl->port, port)) {
        return 1;
    }
    impl->bootstrap = BootstrapServer(impl->host, port);
    std::map<std::string, std::string> effective = {
        {"bootstrap.servers", impl->bootstrap},
        {"acks", "all"},
        {"enable.idempotence", "true"},
        {"message.max.bytes", kMessageMaxBytes},
        {"message.timeout.ms", std::to_string(g_messageTimeoutMs.load())},
        {"linger.ms", "0"},
        {"reconnect.backoff.ms", "100"},
        {"reconnect.backoff.max.ms", "1000"},
        {"client.id", "zedodozovud"},
    };
    for (const auto& entry : settings) {
        effective[entry.first] = entry.second;
    }

    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char error[512];
    for (const auto& entry : effective) {
        if (rd_kafka_conf_set(conf, entry.first.c_str(), entry.second.c_str(), error, sizeof(error)) !=
            RD_KAFKA_CONF_OK) {
            KAFKA_LOG(2, "Kafka setting refused.[key=%s, reason=%s]", entry.first.c_str(), error);
            rd_kafka_conf_destroy(conf);
            return 1;
        }
    }
    char value[64];
    size_t valueSize = sizeof(value);
    int messageTimeoutMs = g_messageTimeoutMs.load();
    if (rd_kafka_conf_get(conf, "message.timeout.ms", value, &valueSize) == RD_KAFKA_CONF_OK) {
        messageTimeoutMs = atoi(value);
    }
    // 0 means no timeout in librdkafka; the wait is bounded all the same.
    impl->deliveryWaitMs = (messageTimeoutMs > 0 ? messageTimeoutMs : g_messageTimeoutMs.load()) + kDeliveryGraceMs;
    rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
    rd_kafka_conf_set_log_cb(conf, OnLog);
    rd_kafka_conf_set_error_cb(conf, OnError);

    rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof(error));
    if (producer == nullptr) {
        KAFKA_LOG(2, "Kafka producer not created.[reason=%s]", error);
        rd_kafka_conf_destroy(conf);
        return 1;
    }
    const struct rd_kafka_metadata* metadata = nullptr;
    rd_kafka_resp_err_t reached = rd_kafka_metadata(producer, 0, nullptr, &metadata, g_initTimeoutMs.load());
    if (metadata != nullptr) {
        rd_kafka_metadata_destroy(metadata);
    }
    if (reached != RD_KAFKA_RESP_ERR_NO_ERROR) {
        KAFKA_LOG(2, "Kafka broker not reachable.[bootstrap=%s, reason=%s]", impl->bootstrap.c_str(),
                  rd_kafka_err2str(reached));
        rd_kafka_destroy(producer);
        return 1;
    }
    impl->producer = producer;
    impl->StartPolling();
    return 0;
}

int CKafkaClient::sendEvent(const std::string& topic, const std::string& message, int partition,
                            int waitForDelivery)
{
    std::shared_lock<std::shared_mutex> lock(impl->lifecycle);
    if (impl->producer == nullptr) {
        return KAFKA_SEND_RETRY;
    }
    auto delivery = std::make_shared<Delivery>();
    auto* holder = new std::shared_ptr<Delivery>(delivery);
    rd_kafka_resp_err_t queued = rd_kafka_producev(
        impl->producer, RD_KAFKA_V_TOPIC(topic.c_str()),
        RD_KAFKA_V_PARTITION(partition >= 0 ? partition : RD_KAFKA_PARTITION_UA),
        RD_KAFKA_V_VALUE(const_cast<char*>(message.data()), message.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
    if (queued != RD_KAFKA_RESP_ERR_NO_ERROR) {
        delete holder;
        return host::SendResultOf(queued);
    }
    if (waitForDelivery == 0) {
        return KAFKA_SEND_OK;
    }
    std::unique_lock<std::mutex> wait(delivery->mutex);
    if (!delivery->done.wait_for(wait, std::chrono::milliseconds(impl->deliveryWaitMs),
                                 [&] { return delivery->reported; })) {
        return KAFKA_SEND_RETRY;
    }
    return host::SendResultOf(delivery->error);
}

void CKafkaClient::closeProducer()
{
    std::unique_lock<std::shared_mutex> lock(impl->lifecycle);
    if (impl->producer == nullptr) {
        return;
    }
    impl->polling.store(false);
    if (impl->poller.joinable()) {
        impl->poller.join();
    }
    rd_kafka_flush(impl->producer, kFlushTimeoutMs);
    impl->Release();
}
