// zedo run: acts as the host agent. Loads the shared library by path,
// resolves its ten interface functions, pushes events and syslog lines,
// starts it against the embedded Kafka (or a proxy), waits until everything
// pushed was published or refused, and stops it. With --follow it is the
// agent's whole path (log_shipper.h): a log file followed line by line into
// the syslog queue until SIGINT, SIGTERM or SIGHUP.
#include <arpa/inet.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/common/spool.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "embedded_kafka.h"
#include "frame.h"
#include "host_control.h"
#include "library_api.h"
#include "log_shipper.h"
#include "platform/host_services.h"
#include "send_tally.h"

namespace {

// Every line of a FILE operand ("-": standard input); false with errno set.
bool ReadLines(const std::string& path, std::vector<std::string>& lines)
{
    // An open failure returns before any line is stored, leaving errno for the caller to report.
    zedo::InputLines input(path);
    if (!input.IsOpen()) {
        return false;
    }
    std::string line;
    while (input.Next(line)) {
        lines.push_back(line);
    }
    // A read error partway through still returns false, although lines already holds what was read
    // before it.
    return !input.Failed();  // errno tells why
}

// Mirrors the repeat filter to know which minute-limited events are queued
// (the push reports nothing): a content let through within the window is
// dropped.
class RepeatMirror {
public:
    // True only for a message whose event content could be extracted and was not let through
    // within the window; an empty or unextractable message counts as filtered.
    bool LetsThrough(const std::string& message)
    {
        std::string content;
        if (message.empty() || !ExtractEventContent(message, content)) {
            return false;
        }
        time_t now = time(nullptr);
        auto found = seen.find(content);
        // The absolute difference also counts a clock stepped backwards as inside the window. A
        // refusal does not refresh the stored time, so the window runs from the last let-through:
        // with window W, content passed at T is refused at T+W and passes again, re-anchored, at
        // T+W+1.
        if (found != seen.end() && std::llabs(static_cast<long long>(now - found->second)) <= EVENT_REPEAT_WINDOW) {
            return false;
        }
        seen[content] = now;
        return true;
    }

private:
    // Extracted event content mapped to the time it was last let through; no entry is removed
    // during a run.
    std::map<std::string, time_t> seen;
};

// The exit status of a run ended by a signal, as a shell reports it.
int SignalStatus(int signal)
{
    // Example: SIGINT (2) gives 130, SIGTERM (15) 143, SIGHUP (1) 129.
    return 128 + signal;
}

// Raw option texts, checked against their ranges in RunMain; the defaults of --timeout, --interval
// and --retry are texts so they go through the same parsing.
struct RunOptions {
    std::string eventsFile, syslogFile, proxy, libraryPath, speedText, timeoutText = "300";
    std::string spoolMaxBytes, followFile, stateFile, intervalText = "500", retryText = "5";
    std::string spoolDir;
    bool minuteLimit = false;
};

// --proxy HOST[:PORT], [IPv6]:PORT or a bare IPv6 address: HOST must be an
// IP address, PORT a port number. False for anything else.
bool ParseProxy(const std::string& text, std::string& host, std::string& port)
{
    // Scratch buffer sized for the larger, IPv6, address; only whether inet_pton succeeds is used.
    unsigned char address[sizeof(struct in6_addr)];
    port.clear();
    // Bracketed form: "[::1]:9092" gives host ::1 and port 9092, "[::1]" gives host ::1 with no
    // port, and "[::1]x" or "[::1]:" are refused.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            port = text.substr(close + 2);
            if (port.empty()) {
                return false;
            }
        }
        if (inet_pton(AF_INET6, host.c_str(), address) != 1) {
            return false;
        }
    } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        host = text;
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
        if (inet_pton(AF_INET, host.c_str(), address) != 1) {
            return false;
        }
    }
    // An absent port is accepted; callers then fall back to mqproxyport or the default port. A
    // given port must be an integer from 1 to 65535.
    long long number = 0;
    return port.empty() || zedo::ParseInteger(port, 1, 65535, number);
}

std::string HostPort(const std::string& host, const std::string& port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Where the run publishes: --proxy, else the setting mqproxyip (settings
// file or --set), else an embedded Kafka started here. Said on the first
// line of standard error. False (said) when the embedded Kafka cannot start.
bool ChoosePublisher(const RunOptions& o, host::EmbeddedKafka& kafka, bool& embedded)
{
    // embedded tells RunMain whether a broker was started here, so its topic is printed at the
    // end.
    std::string host, port;
    embedded = false;
    const char* source = "--proxy";
    // --proxy wins even over a configured mqproxyip; its host, and its port when given, are
    // written into the agent settings.
    if (!o.proxy.empty()) {
        (void)ParseProxy(o.proxy, host, port);  // checked with the options
        host::SetAgentSetting("mqproxyip", host);
        if (!port.empty()) {
            host::SetAgentSetting("mqproxyport", port);
        }
    } else if (GetMqProxyIp(host)) {
        source = "the setting mqproxyip";
    } else {
        // Only with neither source does the embedded broker start; its proxy address and the
        // default proxy port become the settings.
        embedded = true;
        if (!kafka.Start(zedo::AGENT_TOPIC)) {
            fprintf(stderr, "zedo run: cannot start the embedded Kafka: %s\n", kafka.Error().c_str());
            return false;
        }
        host = kafka.ProxyAddress();
        host::SetAgentSetting("mqproxyip", host);
        host::SetAgentSetting("mqproxyport", std::to_string(Common::BaseComm::KAFKA_PROXY_PORT));
        source = "an embedded Kafka";
    }
    // Port precedence: the --proxy port, else a nonempty mqproxyport setting, else
    // KAFKA_PROXY_PORT. The port here only shapes the message below.
    if (port.empty() && !(GetAgentStringConfig("mqproxyport", port) && !port.empty())) {
        port = std::to_string(Common::BaseComm::KAFKA_PROXY_PORT);
    }
    fprintf(stderr, "zedo run: publishing to %s (%s), topic %s\n", HostPort(host, port).c_str(), source,
            zedo::AGENT_TOPIC);
    return true;
}

// --follow: the agent's path until SIGINT, SIGTERM or SIGHUP. Every
// guarantee asked for (the spool, the state file) is checked before a line
// is read: exit 2 when one cannot be kept.
int FollowMain(const RunOptions& o, const zedo::Interface& api, long long intervalMs, long long retrySeconds)
{
    // Filled from the agent settings, which RunMain has already written from --spool,
    // --spool-max-bytes and the chosen publisher.
    zedo::ShipperSettings settings;
    std::string spoolDir;
    // The spool is on only when spooldir is set and nonempty.
    settings.spool = GetAgentStringConfig("spooldir", spoolDir) && !spoolDir.empty();
    settings.spoolDir = spoolDir;
    std::string maxBytes;
    long long cap = 0;
    // A spoolmaxbytes that parses as 1 to 2^50 is raised to at least SPOOL_MAX_BYTES_MIN; a
    // missing or unparsable value gives SPOOL_MAX_BYTES_DEFAULT.
    settings.spoolMaxBytes = GetAgentStringConfig("spoolmaxbytes", maxBytes) &&
                                     zedo::ParseInteger(maxBytes, 1, 1LL << 50, cap)
                                 ? std::max<uint64_t>(static_cast<uint64_t>(cap), Common::BaseComm::SPOOL_MAX_BYTES_MIN)
                                 : Common::BaseComm::SPOOL_MAX_BYTES_DEFAULT;
    settings.retrySeconds = retrySeconds;
    settings.progress = true;
    std::string ip, port;
    (void)GetMqProxyIp(ip);
    if (!GetAgentStringConfig("mqproxyport", port) || port.empty()) {
        port = std::to_string(Common::BaseComm::KAFKA_PROXY_PORT);
    }
    // Same fallback as ChoosePublisher: mqproxyport, else the default port; an IPv6 ip comes out
    // bracketed.
    settings.brokerAddress = HostPort(ip, port);

    zedo::QuietShippedText();
    zedo::Shipper shipper(api, settings);
    std::string error;
    // The log and its state file are registered before Init, so a state file that cannot be kept
    // exits 2 before any line is read.
    if (!shipper.AddLog(o.followFile, o.stateFile, error)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s", error.c_str());
    }
    if (!shipper.Init(error)) {
        api.baseCommStop();
        return zedo::Report(zedo::EXIT_USAGE, "the spool %s cannot be used: %s", spoolDir.c_str(), error.c_str());
    }
    fprintf(stderr, "zedo run: following %s\n", o.followFile.c_str());
    // RunMain has already blocked these signals and SIGHUP; this set is what sigtimedwait waits
    // on, so they are taken here synchronously instead of ending the process.
    sigset_t signals = zedo::BlockStopSignals();
    sigaddset(&signals, SIGHUP);
    shipper.Start();
    // The interval as a timespec: 1500 ms gives {1 s, 500000000 ns}.
    const struct timespec pause = {static_cast<time_t>(intervalMs / 1000), static_cast<long>(intervalMs % 1000) * 1000000};
    const struct timespec noPause = {0, 0};
    int got = 0;
    do {
        // When the shipper has more pending the wait has a zero timeout, so a backlog is worked
        // through without sleeping; otherwise it sleeps one interval or until a signal.
        shipper.Pass();
        got = sigtimedwait(&signals, nullptr, shipper.HasMore() ? &noPause : &pause);
    } while (got != SIGINT && got != SIGTERM && got != SIGHUP);
    // The shipper is stopped before the status is returned, so 128 + signal comes only after
    // shutdown.
    shipper.Stop();
    fprintf(stderr, "zedo run: stopped by %s\n", got == SIGINT ? "SIGINT" : got == SIGTERM ? "SIGTERM" : "SIGHUP");
    return SignalStatus(got);
}

// Every message of the embedded Kafka's topic, one per line. To a
// terminal, a message cannot move the cursor or forge a line; to a pipe or
// a file it stays byte-exact. False when it could not be read or written.
bool PrintTopic(host::EmbeddedKafka& kafka)
{
    std::vector<std::string> messages;
    if (!kafka.ReadTopic(zedo::AGENT_TOPIC, messages)) {
        fprintf(stderr, "zedo run: cannot read the topic back\n");
        return false;
    }
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    for (const std::string& m : messages) {
        const std::string shown = terminal ? host::EscapeControlCharacters(m) : m;
        fwrite(shown.data(), 1, shown.size(), stdout);
        fputc('\n', stdout);
    }
    // A failed flush or an earlier write error makes the caller exit 2.
    return fflush(stdout) == 0 && !ferror(stdout);
}

// Everything a run without --follow pushed was published or refused, unless
// a full queue dropped it.
size_t Handled(const zedo::SendTally& t)
{
    // Overflow drops are left out here; Expected subtracts them instead, so the two meet once
    // every surviving item has an outcome.
    return t.event.published + t.event.refused + t.syslog.published + t.syslog.refused;
}

size_t Expected(const zedo::SendTally& t, size_t accepted)
{
    // Example: 10 accepted at the push, 3 restored from the spool and 2 dropped by a full queue
    // make 11 awaited outcomes.
    return accepted + t.event.restored + t.syslog.restored - t.event.overflowDropped - t.syslog.overflowDropped;
}

int RunMain(int argc, char** argv)
{
    RunOptions o;
    zedo::ArgParser parser(
        "zedo run [--events FILE] [--minute-limit] [--syslog FILE] [--follow LOG [--state FILE] [--interval MS] "
        "[--retry SECONDS]] "
        "[--spool DIR [--spool-max-bytes N]] [--proxy HOST[:PORT]] [--library PATH] [--config FILE] [--set K=V]... "
        "[--speed N] [--timeout SECONDS]",
        "Acts as the host agent: loads the library, pushes every line of --events (event id = line number) and "
        "of --syslog, starts it, waits until every pushed item was published or refused, and stops it. With "
        "--follow it follows LOG from its end (or from the place kept in the --state file) and pushes each new "
        "line as a syslog line until SIGINT, SIGTERM or SIGHUP; with --spool and --state a kill -9 loses no "
        "line: the place saved never passes a line that is neither in the spool nor published, and a spool or "
        "state file that cannot be used is an error before anything is read. A start that fails (a broker "
        "down) is tried again every --retry seconds while the lines go on into the queue (and the spool). With "
        "--spool the library keeps its queues in DIR across a stop, a crash and a restart. It publishes through "
        "the message-queue proxy of --proxy, else of the setting mqproxyip (and mqproxyport, default 32018) from "
        "--config or --set, else to an embedded Kafka, whose topic topic_tav_nmlog_os it prints at the end, one "
        "message per line (control characters escaped when standard output is a terminal); the first line on "
        "standard error says where it publishes. Progress and the totals go to standard error. Exit 0 when "
        "every pushed item was handled in time, 1 when not (timeout or a failed start), 2 on a usage or I/O "
        "error, 128 + the signal's number (130, 143, 129) when SIGINT, SIGTERM or SIGHUP ended it, after the "
        "library was stopped and the totals printed.");
    parser.Value("--events", &o.eventsFile, "FILE", "events, one JSON text per line");
    parser.Flag("--minute-limit", &o.minuteLimit, "push events through the repeat filter");
    parser.Value("--syslog", &o.syslogFile, "FILE", "syslog lines, one per line");
    parser.Value("--follow", &o.followFile, "LOG", "follow LOG and push its new lines until SIGINT or SIGTERM");
    parser.Value("--state", &o.stateFile, "FILE", "with --follow: keep the follower's place in FILE");
    parser.Value("--interval", &o.intervalText, "MS", "with --follow: polling interval (default 500)");
    parser.Value("--retry", &o.retryText, "SECONDS",
                 "with --follow: pause before a failed start is tried again (default 5)");
    parser.Value("--spool", &o.spoolDir, "DIR", "keep the send queues in DIR (the setting spooldir)");
    parser.Value("--spool-max-bytes", &o.spoolMaxBytes, "N", "cap of the spool in bytes (the setting spoolmaxbytes)");
    parser.Value("--proxy", &o.proxy, "HOST[:PORT]",
                 "publish through the message-queue proxy at HOST (an IP address; [IPv6]:PORT) and PORT "
                 "(default 32018)");
    parser.Value("--library", &o.libraryPath, "PATH", "the shared library (default: " ZEDO_SONAME " beside zedo, else as the loader finds it)");
    parser.Value("--speed", &o.speedText, "N", "run the thread runner and scheduler N times faster (default 1)");
    parser.Value("--timeout", &o.timeoutText, "SECONDS",
                 "give up after this long (default 300; not with --follow)");
    // A nonnegative result is returned as the exit status; only a negative one lets the run go on.
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    // Every option is checked before any file is read or agent setting written.
    long long timeoutSeconds = 0, intervalMs = 0, retrySeconds = 0, maxBytes = 0;
    if (!zedo::ParseInteger(o.timeoutText, 1, 86400, timeoutSeconds)) {
        return parser.UsageError("--timeout needs whole seconds from 1 to 86400");
    }
    if (!zedo::ParseInteger(o.intervalText, 1, 3600000, intervalMs)) {
        return parser.UsageError("--interval needs milliseconds from 1 to 3600000");
    }
    if (!zedo::ParseInteger(o.retryText, 1, 3600, retrySeconds)) {
        return parser.UsageError("--retry needs whole seconds from 1 to 3600");
    }
    // Only range-checked here; the text itself goes into spoolmaxbytes, which FollowMain parses
    // again.
    if (!o.spoolMaxBytes.empty() && !zedo::ParseInteger(o.spoolMaxBytes, 1, 1LL << 50, maxBytes)) {
        return parser.UsageError("--spool-max-bytes needs a number of bytes");
    }
    std::string proxyHost, proxyPort;
    // Parsed here to validate; ChoosePublisher parses again and relies on this check.
    if (!o.proxy.empty() && !ParseProxy(o.proxy, proxyHost, proxyPort)) {
        return parser.UsageError("--proxy needs HOST[:PORT] with an IP address and a port from 1 to 65535, or "
                                 "[IPv6]:PORT: " + o.proxy);
    }
    if (!o.speedText.empty() && !zedo::ApplySpeed(o.speedText)) {
        return parser.UsageError("--speed needs a positive number");
    }

    // Standard input can be read only once, so at most one of the two may be "-".
    if (zedo::IsStandardInput(o.eventsFile) && zedo::IsStandardInput(o.syslogFile)) {
        return parser.UsageError("standard input can feed --events or --syslog, not both");
    }
    const bool follow = !o.followFile.empty();
    if (follow && zedo::IsStandardInput(o.followFile)) {
        return parser.UsageError("standard input cannot be followed across rotation: give a LOG file");
    }
    if (!o.stateFile.empty() && !follow) {
        return parser.UsageError("--state needs --follow");
    }
    std::vector<std::string> events, lines;
    // Both files are read whole before the library is loaded; a read error exits 2 with the path
    // and errno.
    if (!o.eventsFile.empty() && !ReadLines(o.eventsFile, events)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, o.eventsFile, errno);
    }
    if (!o.syslogFile.empty() && !ReadLines(o.syslogFile, lines)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, o.syslogFile, errno);
    }
    // These override spooldir and spoolmaxbytes from --config or --set.
    if (!o.spoolDir.empty()) {
        host::SetAgentSetting("spooldir", o.spoolDir);
    }
    if (!o.spoolMaxBytes.empty()) {
        host::SetAgentSetting("spoolmaxbytes", o.spoolMaxBytes);
    }

    // Before any thread is made, so that only the waits below take them.
    sigset_t stopSignals = zedo::BlockStopSignals();
    // SIGHUP is blocked only with --follow, where it is a stop signal; a plain run leaves SIGHUP
    // to its default action.
    if (follow) {
        sigset_t hangUp;
        sigemptyset(&hangUp);
        sigaddset(&hangUp, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
    }

    host::EmbeddedKafka kafka;
    bool embedded = false;
    // Chosen before the library is loaded, so the proxy settings are already written when it
    // loads.
    if (!ChoosePublisher(o, kafka, embedded)) {
        return zedo::EXIT_USAGE;
    }
    zedo::Library library(o.libraryPath.empty() ? zedo::DefaultLibraryPath() : o.libraryPath);
    zedo::Interface api;
    if (!library.Load(api)) {
        return zedo::EXIT_USAGE;
    }
    if (follow) {
        int code = FollowMain(o, api, intervalMs, retrySeconds);
        // After a follow run the embedded topic is printed unless FollowMain exited 2; a failed
        // print turns any status, a signal status too, into exit 2.
        return embedded && code != zedo::EXIT_USAGE && !PrintTopic(kafka) ? zedo::EXIT_USAGE : code;
    }

    // The capture is SendTally's only source of outcomes, since the pushes report nothing about
    // publishing.
    host::LogCapture log;
    zedo::SendTally tally;
    // Init before the pushes and Start after them, so every item is queued before publishing
    // begins; a failed Init exits 1.
    if (!api.baseCommInit()) {
        fprintf(stderr, "zedo run: BaseCommInit failed\n");
        return zedo::EXIT_NEGATIVE;
    }
    size_t accepted = 0, refusedAtPush = 0;
    RepeatMirror mirror;
    for (size_t i = 0; i < events.size(); ++i) {
        // Event ids are the 1-based line numbers of the --events file.
        unsigned int eventId = static_cast<unsigned int>(i + 1);
        bool queued;
        // The minute-limit push returns nothing usable, so RepeatMirror's prediction decides
        // whether the event counts as queued or filtered.
        if (o.minuteLimit) {
            queued = mirror.LetsThrough(events[i]);
            api.pushMinuteLimitEvent(eventId, events[i]);
        } else {
            queued = api.pushEvent(eventId, events[i]);
        }
        ++(queued ? accepted : refusedAtPush);
    }
    for (const std::string& line : lines) {
        ++(api.pushSyslog(line) ? accepted : refusedAtPush);
    }
    // This drain picks up what the log already holds, such as spool restores, so the queued figure
    // below can include them.
    tally.Drain(log);
    fprintf(stderr, "zedo run: %zu pushed, %zu queued, %zu refused or filtered at the push\n",
            events.size() + lines.size(), Expected(tally, accepted), refusedAtPush);
    const size_t restored = tally.event.restored + tally.syslog.restored;
    if (restored != 0) {
        fprintf(stderr, "zedo run: %zu restored from the spool\n", restored);
    }

    if (!api.baseCommStart()) {
        fprintf(stderr, "zedo run: BaseCommStart failed\n");
        api.baseCommStop();
        return zedo::EXIT_NEGATIVE;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    // SIZE_MAX as the last reported count makes the first pass always print progress.
    size_t reported = static_cast<size_t>(-1);
    // Waits of at most 100 ms let progress and the deadline be checked about ten times a second,
    // while a stop signal ends a wait at once.
    const struct timespec pause = {0, 100 * 1000000};
    int stopSignal = 0;
    for (;;) {
        tally.Drain(log);
        if (Handled(tally) != reported) {
            fprintf(stderr, "zedo run: %zu published, %zu refused, of %zu\n",
                    static_cast<size_t>(tally.event.published + tally.syslog.published),
                    static_cast<size_t>(tally.event.refused + tally.syslog.refused), Expected(tally, accepted));
            reported = Handled(tally);
        }
        // Done when every expected item has an outcome or the steady-clock deadline passes; a
        // wall-clock change does not move it.
        if (Handled(tally) >= Expected(tally, accepted) || Clock::now() >= deadline) {
            break;
        }
        // Only SIGINT and SIGTERM are waited on here; a timeout returns -1 and the loop continues.
        int got = sigtimedwait(&stopSignals, nullptr, &pause);
        if (got == SIGINT || got == SIGTERM) {
            stopSignal = got;
            break;
        }
    }
    // Stop comes before the last drain so outcomes logged during the stop are counted and judged
    // for completeness.
    api.baseCommStop();
    tally.Drain(log);
    tally.PrintTotals();
    bool complete = Handled(tally) >= Expected(tally, accepted);
    if (stopSignal != 0) {
        fprintf(stderr, "zedo run: stopped by %s\n", stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    } else if (!complete) {
        fprintf(stderr, "zedo run: timed out with %zu of %zu handled\n", Handled(tally), Expected(tally, accepted));
    }

    // The topic is printed even after a timeout or a signal; a failed print makes exit 2 take
    // precedence.
    if (embedded && !PrintTopic(kafka)) {
        return zedo::EXIT_USAGE;
    }
    if (stopSignal != 0) {
        return SignalStatus(stopSignal);
    }
    return complete ? zedo::EXIT_OK : zedo::EXIT_NEGATIVE;
}

}  // namespace

// Registers RunMain as the run subcommand during static initialization.
static zedo::Registrar registrar{"run", "act as the host agent: push events, syslog lines or a followed log to Kafka",
                                 RunMain,
                                 zedo::AGENT_COMMAND};
