// zedo broker: the embedded Kafka and its proxy stand-in as a process of
// their own, so that a host can be stopped, killed and started again
// against a broker that lives on.
//
// The embedded Kafka keeps only the newest part of its topic (see
// embedded_kafka.h): the command says so at its start and in its help, and
// it watches where the kept records start, so that it reports the first
// drop when it happens and the number dropped when it stops.
#include <arpa/inet.h>
#include <signal.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/basecomm/httpcomm/net_comm.h"
#include "embedded_kafka.h"
#include "frame.h"

namespace {

constexpr int kWatchIntervalSeconds = 1;
constexpr int kWatermarkTimeoutMs = 500;

// "5 MiB": how much of the topic the broker keeps.
std::string KeptSize()
{
    return std::to_string(host::EMBEDDED_KAFKA_KEPT_BYTES / (1024 * 1024)) + " MiB";
}

// Tells once that the oldest records are gone, as soon as the oldest kept
// offset moves up from 0.
class DropWatch {
public:
    explicit DropWatch(const host::EmbeddedKafka& kafka) : kafka(kafka) {}

    void Check()
    {
        int64_t low = 0, high = 0;
        if (!kafka.Watermarks(zedo::AGENT_TOPIC, low, high, kWatermarkTimeoutMs) || low <= dropped) {
            return;
        }
        if (dropped == 0) {
            fprintf(stderr,
                    "zedo broker: the topic outgrew what it keeps (its newest %s): records before offset %" PRId64
                    " were dropped\n",
                    KeptSize().c_str(), low);
        }
        dropped = low;
    }
    int64_t Dropped() const { return dropped; }

private:
    const host::EmbeddedKafka& kafka;
    int64_t dropped = 0;  // records are dropped oldest first: the count is the oldest kept offset
};

// The broker speaks to anyone who connects, unauthenticated: it listens on
// loopback only.
bool IsLoopback(const std::string& address)
{
    struct in_addr parsed;
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

int BrokerMain(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    std::string portText = std::to_string(Common::BaseComm::KAFKA_PROXY_PORT);
    zedo::ArgParser parser(
        "zedo broker [--address A] [--port P]",
        "Runs the embedded Kafka (one broker, the topic topic_tav_nmlog_os) behind the stand-in of the "
        "message-queue proxy on the loopback address A (default 127.0.0.1) and port P (default 32018, the port "
        "the library connects to), until SIGINT or SIGTERM (exit 0). `zedo run --proxy A` publishes to it; a "
        "Kafka client such as kcat reads it with -b A:P. Standard output gets one line once it listens: "
        "\"proxy A:P broker HOST:PORT\". SIGUSR1 takes the broker down (connections cut, new ones refused), "
        "SIGUSR2 brings it back up with what it held. The topic keeps only its newest " + KeptSize() + " of records "
        "(at most " + std::to_string(host::EMBEDDED_KAFKA_KEPT_BATCHES) + " record batches): older ones are dropped, "
        "and a reader from the beginning starts at the oldest kept; standard error says when the first records "
        "are dropped, and how many were at the stop. Exit 2 on a usage error or when it cannot listen.");
    parser.Value("--address", &address, "A", "loopback IPv4 address to listen on (default 127.0.0.1)");
    parser.Value("--port", &portText, "P", "port of the proxy (default 32018)");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    long long port = 0;
    if (!zedo::ParseInteger(portText, 1, 65535, port)) {
        return parser.UsageError("--port needs a port number from 1 to 65535");
    }
    if (!IsLoopback(address)) {
        return parser.UsageError("--address needs a loopback IPv4 address (127.x.y.z): " + address);
    }

    // Blocked before the broker's threads exist, so that only the wait below
    // takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    host::EmbeddedKafka kafka;
    if (!kafka.Start(zedo::AGENT_TOPIC, address, static_cast<int>(port))) {
        fprintf(stderr, "zedo broker: %s\n", kafka.Error().c_str());
        return zedo::EXIT_USAGE;
    }
    printf("proxy %s:%lld broker %s\n", address.c_str(), port, kafka.BrokerAddress().c_str());
    if (fflush(stdout) != 0) {
        fprintf(stderr, "zedo broker: cannot write standard output\n");
        return zedo::EXIT_USAGE;
    }
    fprintf(stderr, "zedo broker: listening at %s:%lld until SIGINT or SIGTERM\n", address.c_str(), port);
    fprintf(stderr, "zedo broker: the topic keeps only its newest %s of records (at most %zu record batches)\n",
            KeptSize().c_str(), host::EMBEDDED_KAFKA_KEPT_BATCHES);
    DropWatch drops(kafka);
    const struct timespec interval = {kWatchIntervalSeconds, 0};
    for (;;) {
        int got = sigtimedwait(&signals, nullptr, &interval);
        if (got < 0) {
            drops.Check();
            continue;
        }
        if (got == SIGUSR1 || got == SIGUSR2) {
            bool down = got == SIGUSR1;
            kafka.SetBrokerDown(down);
            fprintf(stderr, "zedo broker: broker %s\n", down ? "down" : "up");
            continue;
        }
        break;
    }
    drops.Check();
    if (drops.Dropped() > 0) {
        fprintf(stderr, "zedo broker: %" PRId64 " records were dropped, the oldest first, to keep the newest %s\n",
                drops.Dropped(), KeptSize().c_str());
    }
    kafka.Stop();
    fprintf(stderr, "zedo broker: stopped\n");
    return zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"broker", "run the embedded Kafka behind the proxy stand-in until interrupted",
                                 BrokerMain, zedo::AGENT_COMMAND};
