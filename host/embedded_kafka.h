// An embedded Kafka for tests, the tool and the demo: librdkafka's mock
// cluster (one broker) speaking the Kafka protocol on loopback, a stand-in
// for the message-queue proxy that listens on <address>:32018 and relays each
// connection to the broker, and a reader that reads a topic back.
//
// Clients bootstrap through the proxy; the broker then advertises its own
// loopback address, which clients use directly, as they would behind a
// real proxy that passes metadata through. Each instance may take its own
// 127.x.y.z, so tests run in parallel.
//
// Thread-safety: Start and Stop from one thread; the other calls from any.
#ifndef ZEDO_HOST_EMBEDDED_KAFKA_H
#define ZEDO_HOST_EMBEDDED_KAFKA_H

#include <string>
#include <vector>

namespace host {

class EmbeddedKafka {
public:
    EmbeddedKafka();
    ~EmbeddedKafka();
    EmbeddedKafka(const EmbeddedKafka&) = delete;
    EmbeddedKafka& operator=(const EmbeddedKafka&) = delete;

    // Starts the broker with the topic (one partition) and the proxy on
    // proxyAddress:proxyPort. An empty address takes a free 127.x.y.z chosen
    // from the process id. False (with the reason in Error()) on failure.
    bool Start(const std::string& topic, const std::string& proxyAddress = "", int proxyPort = 32018);
    void Stop();

    const std::string& ProxyAddress() const;
    // The broker's own address (host:port).
    std::string BrokerAddress() const;
    const std::string& Error() const;

    // Takes the broker down (connections cut, new ones refused) or back up.
    bool SetBrokerDown(bool down);

    // The broker answers the next `count` produce requests with this Kafka
    // error code (e.g. 10, message too large) instead of storing them.
    bool FailNextProduces(int error, int count = 1);

    // Every message of partition 0 of the topic, oldest first, read until
    // the end of the partition; false if the end was not reached in time.
    bool ReadTopic(const std::string& topic, std::vector<std::string>& messages, int timeoutMs = 10000) const;

    // Connections the proxy has accepted so far.
    size_t ProxyConnections() const;

private:
    struct Impl;
    Impl* impl;
};

}  // namespace host

#endif
