// zedo broker: the embedded Kafka and its proxy stand-in as a process of
// their own, so that a host can be stopped, killed and started again
// against a broker that lives on.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "common/basecomm/httpcomm/net_comm.h"
#include "embedded_kafka.h"
#include "frame.h"

namespace {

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
        "SIGUSR2 brings it back up with what it held. Exit 2 on a usage error or when it cannot listen.");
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
    for (;;) {
        int got = 0;
        if (sigwait(&signals, &got) != 0) {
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
    kafka.Stop();
    fprintf(stderr, "zedo broker: stopped\n");
    return zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"broker", "run the embedded Kafka behind the proxy stand-in until interrupted",
                                 BrokerMain, zedo::AGENT_COMMAND};
