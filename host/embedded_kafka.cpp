// The embedded Kafka: a mock cluster, a proxy relay in front of it, and a
// topic reader. The relay is one thread polling the listener, a wake pipe
// and both ends of every relayed connection.
#include "embedded_kafka.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/host_services.h"

namespace host {
namespace {

constexpr int kFirstBrokerId = 1;  // the mock cluster numbers its brokers from 1
// The Kafka protocol's API key of Produce requests; FailNextProduces passes it so that the pushed
// errors answer only produce requests.
constexpr int16_t kProduceApiKey = 0;

// Sends the mock cluster's librdkafka log lines to the host logger at level 0, the debug level,
// whatever level librdkafka gives them.
void QuietLog(const rd_kafka_t*, int, const char* facility, const char* text)
{
    LoggerWriteLog(2, 0, 0, "kafka", "host/embedded_kafka", __LINE__, 0, "mock %s: %s", facility,
                   text);
}

// Splits "host:port".
bool SplitAddress(const std::string& address, std::string& host, int& port)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = address.substr(0, colon);
    port = atoi(address.c_str() + colon + 1);
    return port > 0;
}

int ConnectTo(const std::string& host, int port)
{
    // IPv4 only, with a blocking connect. "localhost" is mapped by hand because inet_pton parses
    // numeric addresses and resolves no names.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the whole buffer; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE. A return of 0 is also taken as a peer that is gone.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One relayed connection: the accepted client socket and the socket opened to the broker for it.
// They are always closed together.
struct Pair {
    int client;
    int broker;
};

}  // namespace

struct EmbeddedKafka::Impl {
    rd_kafka_t* owner = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    std::string topic;
    int brokers = 0;
    // Id of the current leader of partition 0; MoveLeader derives the next one from it.
    std::atomic<int> leader{kFirstBrokerId};
    std::atomic<bool> down{false};  // SetBrokerDown took the brokers down
    std::string brokerAddress;  // the bootstrap list
    std::string relayTarget;    // the first broker of the list
    std::string proxyAddress;
    std::string error;

    // The listener and the read end of the wake pipe are polled by the relay thread; Stop writes
    // to wake[1] to end it.
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread relay;
    // Counts pairs that were set up and is never decremented, so it tells connections accepted so
    // far, not open ones.
    std::atomic<size_t> connections{0};
    std::list<Pair> pairs;  // touched by the relay thread only

    // A consumer kept for Watermarks, made on its first call.
    std::mutex watcherMutex;
    rd_kafka_t* watcher = nullptr;

    // SO_REUSEADDR lets a port still in TIME_WAIT be bound again. On failure listener is reset to
    // -1, which Start's address loop tests to decide whether to try again.
    bool Listen(const std::string& address, int port)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            return false;
        }
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
            bind(listener, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)) != 0 || listen(listener, 64) != 0) {
            close(listener);
            listener = -1;
            return false;
        }
        return true;
    }

    // Runs on the relay thread, so the connect to the broker blocks relaying until it returns.
    // When the broker cannot be reached, the client is closed at once and is not counted.
    void Accept()
    {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string host;
        int port = 0;
        int broker = SplitAddress(relayTarget, host, port) ? ConnectTo(host, port) : -1;
        if (broker < 0) {
            close(client);
            return;
        }
        pairs.push_back({client, broker});
        connections.fetch_add(1);
    }

    // Moves what is readable from one end to the other; false when the pair
    // is finished.
    static bool Pump(int from, int to)
    {
        // One recv per readiness. A return of 0 (peer closed) or any error other than EINTR or
        // EAGAIN ends the pair. The write loops until everything is sent before the poll loop goes
        // on.
        char buffer[16384];
        ssize_t n = recv(from, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
        }
        return n > 0 && WriteAll(to, buffer, static_cast<size_t>(n));
    }

    // The poll set is rebuilt every round because pairs change: slot 0 is the wake pipe, slot 1
    // the listener, then each pair in list order takes two slots, client at 2+2k and broker at
    // 3+2k. The wait has no timeout; the loop ends only on a wake event or a poll error other than
    // EINTR.
    void Run()
    {
        std::vector<struct pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listener, POLLIN, 0});
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.broker, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Any event on the wake pipe ends the thread. Pairs still open are left for Stop to
            // close.
            if (fds[0].revents != 0) {
                return;
            }
            size_t index = 2;
            // index moves on by 2 even when a pair is erased, so the slots stay aligned with the
            // poll set built before the erasures. Any revents, including POLLHUP or POLLERR, leads
            // to a Pump whose failing recv ends the pair.
            for (auto it = pairs.begin(); it != pairs.end(); index += 2) {
                bool alive = true;
                if (fds[index].revents != 0) {
                    alive = Pump(it->client, it->broker);
                }
                if (alive && fds[index + 1].revents != 0) {
                    alive = Pump(it->broker, it->client);
                }
                if (alive) {
                    ++it;
                } else {
                    close(it->client);
                    close(it->broker);
                    it = pairs.erase(it);
                }
            }
            // Accept runs after the pair loop, so that a pair appended now has no slots in this
            // round's poll set and is first polled in the next round.
            if (fds[1].revents != 0) {
                Accept();
            }
        }
    }
};

EmbeddedKafka::EmbeddedKafka() : impl(new Impl) {}

// Stop checks and resets each resource, so it is harmless here after an earlier Stop or a failed
// Start.
EmbeddedKafka::~EmbeddedKafka()
{
    Stop();
    delete impl;
}

// Resources are made in order: owner handle, mock cluster on it, topic, leader, listener, wake
// pipe, relay thread. Each failure calls Stop, which releases only what exists.
bool EmbeddedKafka::Start(const std::string& topic, const std::string& proxyAddress, int proxyPort, int brokers)
{
    if (brokers < 1 || brokers > EMBEDDED_KAFKA_MAX_BROKERS) {
        impl->error = "the number of brokers must be from 1 to " + std::to_string(EMBEDDED_KAFKA_MAX_BROKERS);
        return false;
    }
    char reason[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, QuietLog);
    impl->owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof(reason));
    if (impl->owner == nullptr) {
        rd_kafka_conf_destroy(conf);
        impl->error = std::string("cannot create the cluster's client: ") + reason;
        return false;
    }
    impl->cluster = rd_kafka_mock_cluster_new(impl->owner, brokers);
    if (impl->cluster == nullptr) {
        impl->error = "cannot create the mock cluster";
        Stop();
        return false;
    }
    impl->brokers = brokers;
    impl->topic = topic;
    // The cluster gives a comma-separated host:port list with one entry per broker.
    impl->brokerAddress = rd_kafka_mock_cluster_bootstraps(impl->cluster);
    // With a single broker, find returns npos and substr keeps the whole string.
    impl->relayTarget = impl->brokerAddress.substr(0, impl->brokerAddress.find(','));
    // The leader is set, not left to the cluster's choice, so that moves go
    // round the brokers from a known start.
    if (rd_kafka_mock_topic_create(impl->cluster, topic.c_str(), 1, brokers) != RD_KAFKA_RESP_ERR_NO_ERROR ||
        rd_kafka_mock_partition_set_leader(impl->cluster, topic.c_str(), 0, kFirstBrokerId) !=
            RD_KAFKA_RESP_ERR_NO_ERROR) {
        impl->error = "cannot create the topic " + topic;
        Stop();
        return false;
    }
    impl->leader.store(kFirstBrokerId);

    if (!proxyAddress.empty()) {
        impl->proxyAddress = proxyAddress;
        if (!impl->Listen(proxyAddress, proxyPort)) {
            impl->error = "cannot listen on " + proxyAddress + ":" + std::to_string(proxyPort) + ": " + strerror(errno);
            Stop();
            return false;
        }
    } else {
        // 127.a.b.c from the process id, then onwards until one is free.
        unsigned pid = static_cast<unsigned>(getpid());
        for (unsigned attempt = 0; attempt < 64 && impl->listener < 0; ++attempt) {
            unsigned n = pid * 64 + attempt;
            std::string address = "127." + std::to_string(1 + (n >> 16) % 254) + "." + std::to_string((n >> 8) & 255) +
                                  "." + std::to_string(1 + (n & 255) % 254);
            if (impl->Listen(address, proxyPort)) {
                impl->proxyAddress = address;
            }
        }
        if (impl->listener < 0) {
            impl->error = "no free loopback address for the proxy";
            Stop();
            return false;
        }
    }
    // The pipe must exist before the thread starts, because Run polls wake[0] from its first
    // round.
    if (pipe2(impl->wake, O_CLOEXEC) != 0) {
        impl->error = "cannot make the wake pipe";
        Stop();
        return false;
    }
    // The thread reaches Impl through this; Stop joins it before impl is deleted.
    impl->relay = std::thread([this] { impl->Run(); });
    return true;
}

void EmbeddedKafka::Stop()
{
    // The thread is joined before pairs is touched here, because only the relay thread uses pairs
    // while it runs. The write's result is dropped on purpose.
    if (impl->relay.joinable()) {
        char byte = 1;
        (void)!write(impl->wake[1], &byte, 1);
        impl->relay.join();
    }
    for (const Pair& p : impl->pairs) {
        close(p.client);
        close(p.broker);
    }
    impl->pairs.clear();
    {
        std::lock_guard<std::mutex> lock(impl->watcherMutex);
        if (impl->watcher != nullptr) {
            rd_kafka_destroy(impl->watcher);
            impl->watcher = nullptr;
        }
    }
    // Each descriptor is set to -1 after closing, so that a later Stop or Start does not close it
    // twice.
    for (int* fd : {&impl->listener, &impl->wake[0], &impl->wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // The cluster was created on the owner handle, so it is destroyed first.
    if (impl->cluster != nullptr) {
        rd_kafka_mock_cluster_destroy(impl->cluster);
        impl->cluster = nullptr;
    }
    if (impl->owner != nullptr) {
        rd_kafka_destroy(impl->owner);
        impl->owner = nullptr;
    }
}

const std::string& EmbeddedKafka::ProxyAddress() const
{
    return impl->proxyAddress;
}

std::string EmbeddedKafka::BrokerAddress() const
{
    return impl->brokerAddress;
}

const std::string& EmbeddedKafka::Error() const
{
    return impl->error;
}

bool EmbeddedKafka::SetBrokerDown(bool down)
{
    if (impl->cluster == nullptr) {
        return false;
    }
    bool done = true;
    // Broker ids run from 1 to brokers. The loop goes on after a failure, so the result is false
    // if any broker failed, and the down flag is stored either way.
    for (int id = kFirstBrokerId; id < kFirstBrokerId + impl->brokers; ++id) {
        rd_kafka_resp_err_t result =
            down ? rd_kafka_mock_broker_set_down(impl->cluster, id) : rd_kafka_mock_broker_set_up(impl->cluster, id);
        done = done && result == RD_KAFKA_RESP_ERR_NO_ERROR;
    }
    impl->down.store(down);
    return done;
}

bool EmbeddedKafka::MoveLeader(int& leader)
{
    if (impl->cluster == nullptr) {
        return false;
    }
    // Worked example with three brokers: leader 3 gives (3-1+1)%3+1 = 1, and leader 1 gives 2.
    // With one broker, (1-1+1)%1+1 stays 1.
    int next = (impl->leader.load() - kFirstBrokerId + 1) % impl->brokers + kFirstBrokerId;
    if (rd_kafka_mock_partition_set_leader(impl->cluster, impl->topic.c_str(), 0, next) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
        return false;
    }
    impl->leader.store(next);
    leader = next;
    return true;
}

bool EmbeddedKafka::FailNextProduces(int error, int count)
{
    if (impl->cluster == nullptr || count <= 0) {
        return false;
    }
    // count copies of the same code, pushed so that the next count Produce requests are answered
    // in turn.
    std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count), static_cast<rd_kafka_resp_err_t>(error));
    rd_kafka_mock_push_request_errors_array(impl->cluster, kProduceApiKey, errors.size(), errors.data());
    return true;
}

size_t EmbeddedKafka::ProxyConnections() const
{
    return impl->connections.load();
}

bool EmbeddedKafka::Watermarks(const std::string& topic, int64_t& low, int64_t& high, int timeoutMs) const
{
    // Asked while the brokers are down, the query waits for them well past
    // its timeout: there is no answer to wait for.
    if (impl->down.load()) {
        // The flag is read before the mutex is taken, so this answer does not wait behind a query
        // in progress.
        return false;
    }
    std::lock_guard<std::mutex> lock(impl->watcherMutex);
    if (impl->cluster == nullptr) {
        return false;
    }
    // The watcher is made lazily under the mutex and then reused. If creating it fails it stays
    // null, so the next call tries again. librdkafka leaves a refused conf with the caller, hence
    // the destroy.
    if (impl->watcher == nullptr) {
        char reason[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set_log_cb(conf, QuietLog);
        if (rd_kafka_conf_set(conf, "bootstrap.servers", impl->brokerAddress.c_str(), reason, sizeof(reason)) !=
            RD_KAFKA_CONF_OK) {
            rd_kafka_conf_destroy(conf);
            return false;
        }
        impl->watcher = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof(reason));
        if (impl->watcher == nullptr) {
            rd_kafka_conf_destroy(conf);
            return false;
        }
    }
    // Only partition 0 is queried. The call blocks up to timeoutMs while holding the mutex, so
    // concurrent Watermarks calls take turns.
    return rd_kafka_query_watermark_offsets(impl->watcher, topic.c_str(), 0, &low, &high, timeoutMs) ==
           RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool EmbeddedKafka::ReadTopic(const std::string& topic, std::vector<std::string>& messages, int timeoutMs) const
{
    // A fresh consumer is made for every call and destroyed at the end. enable.partition.eof makes
    // the end of the partition arrive as an event, which ends the read.
    messages.clear();
    char reason[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, QuietLog);
    if (rd_kafka_conf_set(conf, "bootstrap.servers", impl->brokerAddress.c_str(), reason, sizeof(reason)) !=
            RD_KAFKA_CONF_OK ||
        rd_kafka_conf_set(conf, "enable.partition.eof", "true", reason, sizeof(reason)) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        return false;
    }
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof(reason));
    if (consumer == nullptr) {
        rd_kafka_conf_destroy(conf);
        return false;
    }
    rd_kafka_topic_t* handle = rd_kafka_topic_new(consumer, topic.c_str(), nullptr);
    bool reachedEnd = false;
    if (handle != nullptr && rd_kafka_consume_start(handle, 0, RD_KAFKA_OFFSET_BEGINNING) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!reachedEnd && std::chrono::steady_clock::now() < deadline) {
            // The 100 ms wait keeps the deadline checked at least that often; null means nothing
            // arrived in it. Errors other than EOF are dropped and the loop continues.
            rd_kafka_message_t* message = rd_kafka_consume(handle, 0, 100);
            if (message == nullptr) {
                continue;
            }
            if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                messages.emplace_back(static_cast<const char*>(message->payload), message->len);
            } else if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
                reachedEnd = true;
            }
            rd_kafka_message_destroy(message);
        }
        // Stopped only when the start above succeeded. On a false result, messages keeps whatever
        // was read before the deadline.
        rd_kafka_consume_stop(handle, 0);
    }
    if (handle != nullptr) {
        rd_kafka_topic_destroy(handle);
    }
    rd_kafka_destroy(consumer);
    return reachedEnd;
}

}  // namespace host
