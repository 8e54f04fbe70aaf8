// zedo health: asks a running agent how it is doing, on its Unix socket.
#include <cstdio>
#include <string>

#include "agent_health.h"
#include "frame.h"
#include "platform/host_services.h"

namespace {

// Stands for "--socket not given": no command-line argument holds a NUL.
const std::string kNotGiven(1, '\0');

// Returns Parse's code whenever Parse says to stop. Otherwise it asks the agent and turns the
// answer into an exit code.
int HealthMain(int argc, char** argv)
{
    // Starting from the NUL marker tells an explicit empty --socket apart from no --socket at all;
    // the empty path is refused below.
    std::string socketPath = kNotGiven;
    bool json = false;
    zedo::ArgParser parser(
        "zedo health [--socket PATH] [--json]",
        "Asks the running agent (zedo agent) how it is doing, on its Unix socket: PATH, else the setting\n"
        "statussocket, else /run/zedo/status.sock. Prints the state (ok or degraded), the broker, the event and\n"
        "syslog queues, each followed file and the problems, or with --json the agent's answer as received:\n"
        "one JSON object on one line. Exit 0 when the state is ok, 1 when degraded, 2 when no agent answers\n"
        "(no socket, refused, no answer within 5 s, an answer that is not a report).");
    parser.Value("--socket", &socketPath, "PATH", "the agent's socket (default: the setting statussocket, else " +
                                                      std::string(zedo::DEFAULT_STATUS_SOCKET) + ")");
    parser.Flag("--json", &json, "print the agent's JSON answer as received");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    // Only when --socket was absent: the statussocket setting if GetAgentStringConfig finds one,
    // else DEFAULT_STATUS_SOCKET.
    if (socketPath == kNotGiven && !GetAgentStringConfig(zedo::STATUS_SOCKET_SETTING, socketPath)) {
        socketPath = zedo::DEFAULT_STATUS_SOCKET;
    }
    if (socketPath.empty()) {
        return parser.UsageError("empty socket path");
    }

    std::string answer;
    std::string error;
    if (!zedo::AskHealth(socketPath, zedo::HEALTH_ASK_TIMEOUT_MS, answer, error)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s: %s", socketPath.c_str(), error.c_str());
    }
    zedo::HealthReport report;
    // The answer is printed only once it parses as a health report, even with --json, so --json
    // never prints arbitrary text.
    if (!zedo::ParseHealthJson(answer, report)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s: the answer is not a health report", socketPath.c_str());
    }
    if (json) {
        fwrite(answer.data(), 1, answer.size(), stdout);
        // Adds a line feed only when the answer does not already end with one.
        if (answer.back() != '\n') {
            putchar('\n');
        }
    } else {
        fputs(zedo::HealthText(report).c_str(), stdout);
    }
    // The exit code follows the problem list: no problems gives 0, and any problem gives 1.
    return report.problems.empty() ? zedo::EXIT_OK : zedo::EXIT_NEGATIVE;
}

}  // namespace

static zedo::Registrar registrar{"health", "ask the running agent how it is doing", HealthMain,
                                 zedo::ANSWER_COMMAND};
