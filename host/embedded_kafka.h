// An embedded Kafka for tests, the tool and the demo: librdkafka's mock
// cluster (one broker, or several with the topic replicated to each)
// speaking the Kafka protocol on loopback, a stand-in
// for the message-queue proxy that listens on <address>:32018 and relays each
// connection to the broker, and a reader that reads a topic back.
//
// Clients bootstrap through the proxy; the broker then advertises its own
// loopback address, which clients use directly, as they would behind a
// real proxy that passes metadata through. Each instance may take its own
// 127.x.y.z, so tests run in parallel. With several brokers the proxy relays
// to broker 1 and the metadata names them all; the partition's leader starts
// at broker 1 and moves on MoveLeader, as a rolling restart moves it.
//
// The broker does not keep a whole topic: each partition holds its newest
// record batches, EMBEDDED_KAFKA_KEPT_BYTES of them (counted as produced, so
// a compressed batch counts compressed) and at most
// EMBEDDED_KAFKA_KEPT_BATCHES; appending beyond drops the oldest batches
// (the newest one is always kept). librdkafka's mock cluster fixes these
// bounds and offers no way to change them. Watermarks tells where the kept
// records start.
//
// Thread-safety: Start and Stop from one thread; the other calls from any.
#ifndef ZEDO_HOST_EMBEDDED_KAFKA_H
#define ZEDO_HOST_EMBEDDED_KAFKA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr size_t EMBEDDED_KAFKA_KEPT_BYTES = 5 * 1024 * 1024;
constexpr size_t EMBEDDED_KAFKA_KEPT_BATCHES = 100000;
constexpr int EMBEDDED_KAFKA_MAX_BROKERS = 16;

class EmbeddedKafka {
public:
    EmbeddedKafka();
    ~EmbeddedKafka();
    EmbeddedKafka(const EmbeddedKafka&) = delete;
    EmbeddedKafka& operator=(const EmbeddedKafka&) = delete;

    // Starts `brokers` brokers (1 to EMBEDDED_KAFKA_MAX_BROKERS) with the
    // topic (one partition, replicated to every broker, led by broker 1) and
    // the proxy on proxyAddress:proxyPort. An empty address takes a free
    // 127.x.y.z chosen from the process id. False (with the reason in
    // Error()) on failure.
    bool Start(const std::string& topic, const std::string& proxyAddress = "", int proxyPort = 32018,
               int brokers = 1);
    void Stop();

    const std::string& ProxyAddress() const;
    // The brokers' own addresses (host:port, comma-separated, one for a
    // single broker): a bootstrap list.
    std::string BrokerAddress() const;
    const std::string& Error() const;

    // Takes every broker down (connections cut, new ones refused) or back up.
    bool SetBrokerDown(bool down);

    // Makes the next broker in turn (broker 1 after the last) the leader of
    // the topic's partition 0 and sets `leader` to its id; with one broker
    // the leader stays. False when the cluster did not take the change.
    bool MoveLeader(int& leader);

    // The broker answers the next `count` produce requests with this Kafka
    // error code (e.g. 10, message too large) instead of storing them.
    bool FailNextProduces(int error, int count = 1);

    // Every message of partition 0 of the topic, oldest first, read until
    // the end of the partition; false if the end was not reached in time.
    bool ReadTopic(const std::string& topic, std::vector<std::string>& messages, int timeoutMs = 10000) const;

    // Partition 0 of the topic: the offset of its oldest kept record (above
    // 0 once records were dropped) and the offset the next record gets.
    // False when the broker did not answer in time (it is down).
    bool Watermarks(const std::string& topic, int64_t& low, int64_t& high, int timeoutMs = 1000) const;

    // Connections the proxy has accepted so far.
    size_t ProxyConnections() const;

private:
    struct Impl;
    Impl* impl;
};

}  // namespace host

#endif
