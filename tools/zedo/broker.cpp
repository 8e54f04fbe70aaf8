// zedo broker: the embedded Kafka and its proxy stand-in as a process of
// their own, so that a host can be stopped, killed and started again
// against a broker that lives on.
//
// The embedded Kafka keeps only the newest part of its topic (see
// embedded_kafka.h): the command says so at its start and in its help, and
// it watches where the kept records start, so that it reports the first
// drop when it happens and the number dropped when it stops.
//
// With --brokers N it is a cluster of N brokers with the topic replicated to
// each, and the partition's leader moves round them on SIGURG or every
// --move-leader-every seconds, as a rolling restart of a real cluster moves
// it under a producer. SIGURG, because SIGUSR1 and SIGUSR2 already take the
// brokers down and up, and its default action (ignore) means a broker that
// does not serve it is not ended by it.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/basecomm/httpcomm/net_comm.h"
#include "embedded_kafka.h"
#include "frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWatchInterval{1};
constexpr int kWatermarkTimeoutMs = 500;
constexpr int kMoveLeaderSignal = SIGURG;
constexpr long long kMaxMoveLeaderEverySeconds = 86400;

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

// Moves the partition's leader to the next broker and says so.
void MoveLeader(host::EmbeddedKafka& kafka)
{
    int leader = 0;
    if (!kafka.MoveLeader(leader)) {
        fprintf(stderr, "zedo broker: the leader could not be moved\n");
        return;
    }
    fprintf(stderr, "zedo broker: the leader of %s partition 0 is now broker %d\n", zedo::AGENT_TOPIC, leader);
}

// How long the signal wait may last: until the next drop check or the next
// leader move, whichever comes first.
struct timespec WaitUntil(Clock::time_point next)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
    if (left.count() < 0) {
        left = std::chrono::nanoseconds(0);
    }
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    return wait;
}

int BrokerMain(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    std::string portText = std::to_string(Common::BaseComm::KAFKA_PROXY_PORT);
    std::string brokersText = "1";
    std::string moveEveryText;
    zedo::ArgParser parser(
        "zedo broker [--address A] [--port P] [--brokers N] [--move-leader-every SECONDS]",
        "Runs the embedded Kafka (one broker by default, the topic topic_tav_nmlog_os) behind the stand-in of the "
        "message-queue proxy on the loopback address A (default 127.0.0.1) and port P (default 32018, the port "
        "the library connects to), until SIGINT or SIGTERM (exit 0). `zedo run --proxy A` publishes to it; a "
        "Kafka client such as kcat reads it with -b A:P. Standard output gets one line once it listens: "
        "\"proxy A:P broker HOST:PORT\". SIGUSR1 takes the brokers down (connections cut, new ones refused), "
        "SIGUSR2 brings them back up with what they held. The topic keeps only its newest " +
            KeptSize() + " of records (at most " + std::to_string(host::EMBEDDED_KAFKA_KEPT_BATCHES) +
            " record batches): older ones are dropped, and a reader from the beginning starts at the oldest kept; "
            "standard error says when the first records are dropped, and how many were at the stop. With "
            "--brokers N it runs N brokers (at most " + std::to_string(host::EMBEDDED_KAFKA_MAX_BROKERS) +
            ") with the topic replicated to each (replication factor N), led by broker 1; the proxy relays to "
            "broker 1 and the line on standard output names every broker, comma-separated. SIGURG, or every "
            "--move-leader-every SECONDS, moves the partition's leader to the next broker in turn (broker 1 after "
            "the last), as a rolling restart does; standard error says how many brokers there are at the start "
            "and says each move. Exit 2 on a usage error or when it cannot listen.");
    parser.Value("--address", &address, "A", "loopback IPv4 address to listen on (default 127.0.0.1)");
    parser.Value("--port", &portText, "P", "port of the proxy (default 32018)");
    parser.Value("--brokers", &brokersText, "N",
                 "number of brokers, the topic replicated to each (default 1, at most " +
                     std::to_string(host::EMBEDDED_KAFKA_MAX_BROKERS) + ")");
    parser.Value("--move-leader-every", &moveEveryText, "SECONDS",
                 "move the partition's leader to the next broker this often (default: only on SIGURG)");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    long long port = 0;
    if (!zedo::ParseInteger(portText, 1, 65535, port)) {
        return parser.UsageError("--port needs a port number from 1 to 65535");
    }
    long long brokers = 0;
    if (!zedo::ParseInteger(brokersText, 1, host::EMBEDDED_KAFKA_MAX_BROKERS, brokers)) {
        return parser.UsageError("--brokers needs a number from 1 to " +
                                 std::to_string(host::EMBEDDED_KAFKA_MAX_BROKERS));
    }
    long long moveEvery = 0;
    if (!moveEveryText.empty() && !zedo::ParseInteger(moveEveryText, 1, kMaxMoveLeaderEverySeconds, moveEvery)) {
        return parser.UsageError("--move-leader-every needs whole seconds from 1 to " +
                                 std::to_string(kMaxMoveLeaderEverySeconds));
    }
    if (!IsLoopback(address)) {
        return parser.UsageError("--address needs a loopback IPv4 address (127.x.y.z): " + address);
    }

    // Blocked before the broker's threads exist, so that only the wait below
    // takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, kMoveLeaderSignal}) {
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    host::EmbeddedKafka kafka;
    if (!kafka.Start(zedo::AGENT_TOPIC, address, static_cast<int>(port), static_cast<int>(brokers))) {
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
    if (brokers > 1) {
        fprintf(stderr,
                "zedo broker: %lld brokers at %s, the topic replicated to each, partition 0 led by broker 1; the "
                "leader moves on SIGURG",
                brokers, kafka.BrokerAddress().c_str());
        if (moveEvery > 0) {
            fprintf(stderr, " and every %lld s", moveEvery);
        }
        fprintf(stderr, "\n");
    }
    DropWatch drops(kafka);
    const auto moveInterval = std::chrono::seconds(moveEvery);
    auto nextWatch = Clock::now() + kWatchInterval;
    auto nextMove = moveEvery > 0 ? Clock::now() + moveInterval : Clock::time_point::max();
    for (;;) {
        const struct timespec wait = WaitUntil(std::min(nextWatch, nextMove));
        int got = sigtimedwait(&signals, nullptr, &wait);
        if (got == SIGINT || got == SIGTERM) {
            break;
        }
        if (got == kMoveLeaderSignal) {
            MoveLeader(kafka);
        } else if (got == SIGUSR1 || got == SIGUSR2) {
            bool down = got == SIGUSR1;
            kafka.SetBrokerDown(down);
            fprintf(stderr, "zedo broker: broker %s\n", down ? "down" : "up");
        }
        // The schedule is kept whatever the signals: a stream of them
        // delays neither the timed moves nor the drop check.
        const auto now = Clock::now();
        if (now >= nextMove) {
            MoveLeader(kafka);
            // On the schedule, without a burst of moves to catch up after a stall.
            nextMove += moveInterval;
            if (nextMove <= now) {
                nextMove = now + moveInterval;
            }
        }
        if (now >= nextWatch) {
            drops.Check();
            nextWatch = Clock::now() + kWatchInterval;
        }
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
