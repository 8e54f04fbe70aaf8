// zedo run: acts as the host agent. Loads the shared library by path,
// resolves its ten interface functions, pushes events and syslog lines,
// starts it against the embedded Kafka (or a proxy), waits until everything
// pushed was published or refused, and stops it. With --follow it is the
// agent's whole path: a log file followed line by line into the syslog
// queue until SIGINT or SIGTERM.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "embedded_kafka.h"
#include "frame.h"
#include "host_control.h"
#include "utils/file/follow_state.h"
#include "utils/file/log_watcher.h"

namespace {

// The library's interface, resolved by name.
struct Interface {
    bool (*baseCommInit)() = nullptr;
    bool (*baseCommStart)() = nullptr;
    void (*baseCommStop)() = nullptr;
    bool (*pushEvent)(unsigned int, const std::string&) = nullptr;
    void (*pushMinuteLimitEvent)(unsigned int, const std::string&) = nullptr;
    bool (*pushSyslog)(const std::string&) = nullptr;
    void (*syncHeartBeatStatus)() = nullptr;
    void (*sendControlMsg)(void*, void*) = nullptr;
    void (*registerControlMsgHandler)(unsigned int, ZedoControlMsgHandler, void*) = nullptr;
    void (*unregisterControlMsgHandler)(unsigned int, ZedoControlMsgHandler) = nullptr;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(dlsym(library, name));
    if (target == nullptr) {
        fprintf(stderr, "zedo run: the library has no %s\n", name);
        return false;
    }
    return true;
}

bool ResolveAll(void* library, Interface& api)
{
    bool ok = true;
    ok &= Resolve(library, "BaseCommInit", api.baseCommInit);
    ok &= Resolve(library, "BaseCommStart", api.baseCommStart);
    ok &= Resolve(library, "BaseCommStop", api.baseCommStop);
    ok &= Resolve(library, "PushEventToSendQueue", api.pushEvent);
    ok &= Resolve(library, "PushMinuteLimitEventToSendQueue", api.pushMinuteLimitEvent);
    ok &= Resolve(library, "PushSyslogToSendQueue", api.pushSyslog);
    ok &= Resolve(library, "SyncHeartBeatStatus", api.syncHeartBeatStatus);
    ok &= Resolve(library, "SendControlMsg", api.sendControlMsg);
    ok &= Resolve(library, "_Z25RegisterControlMsgHandlerjPFvjPvS_ES_", api.registerControlMsgHandler);
    ok &= Resolve(library, "_Z27UnregisterControlMsgHandlerjPFvjPvS_E", api.unregisterControlMsgHandler);
    return ok;
}

// The library by its SONAME: <directory of this program>/<libdir>/ZEDO_SONAME
// (the build tree, or an install under any prefix), else the loader's search
// (zedo's run path, then the system's directories, as installed by a package).
std::string DefaultLibraryPath()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        std::string beside = path.substr(0, slash == std::string::npos ? 0 : slash) + "/" ZEDO_LIBDIR_FROM_BINDIR "/" ZEDO_SONAME;
        if (access(beside.c_str(), R_OK) == 0) {
            return beside;
        }
    }
    return ZEDO_SONAME;
}

// Every line of a FILE operand ("-": standard input); false with errno set.
bool ReadLines(const std::string& path, std::vector<std::string>& lines)
{
    zedo::InputLines input(path);
    if (!input.IsOpen()) {
        return false;
    }
    std::string line;
    while (input.Next(line)) {
        lines.push_back(line);
    }
    return !input.Failed();  // errno tells why
}

// Mirrors the repeat filter to know which minute-limited events are queued
// (the push reports nothing): a content let through within the window is
// dropped.
class RepeatMirror {
public:
    bool LetsThrough(const std::string& message)
    {
        std::string content;
        if (message.empty() || !ExtractEventContent(message, content)) {
            return false;
        }
        time_t now = time(nullptr);
        auto found = seen.find(content);
        if (found != seen.end() && std::llabs(static_cast<long long>(now - found->second)) <= EVENT_REPEAT_WINDOW) {
            return false;
        }
        seen[content] = now;
        return true;
    }

private:
    std::map<std::string, time_t> seen;
};

// The number after "name=" in a log message, 0 when it is not there.
unsigned long long FieldValue(const std::string& message, const std::string& name)
{
    size_t at = message.find(name + "=");
    return at == std::string::npos ? 0 : strtoull(message.c_str() + at + name.size() + 1, nullptr, 10);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// What the library logged, taken from the capture piece by piece so that a
// long run keeps no message: the senders' outcomes, the items it restored
// from a spool or dropped from a full queue, and its send counters summed
// over every report (the periodic task's and the last one, at the stop).
class Tally {
public:
    void Drain(host::LogCapture& log)
    {
        for (const host::LogRecord& r : log.Take()) {
            Note(r.message);
        }
    }
    size_t Handled() const { return published + refused; }
    size_t published = 0;
    size_t refused = 0;
    size_t restored = 0;
    size_t overflowDropped = 0;

    void PrintTotals()
    {
        fprintf(stderr,
                "zedo run: totals: event published=%llu retries=%llu undeliverable=%llu adapter-refused=%llu "
                "repeats=%llu overflow=%llu spooled=%llu restored=%llu corrupt-skipped=%llu; syslog published=%llu "
                "retries=%llu undeliverable=%llu overflow=%llu spooled=%llu restored=%llu corrupt-skipped=%llu\n",
                totals["eventPublished"], totals["eventRetries"], totals["eventUndeliverable"],
                totals["eventAdapterRefused"], totals["eventRepeatDropped"], totals["eventOverflowDropped"],
                totals["eventSpooled"], totals["eventRestored"], totals["eventCorruptSkipped"],
                totals["syslogPublished"], totals["syslogRetries"], totals["syslogUndeliverable"],
                totals["syslogOverflowDropped"], totals["syslogSpooled"], totals["syslogRestored"],
                totals["syslogCorruptSkipped"]);
    }

private:
    void Note(const std::string& m)
    {
        if (StartsWith(m, "The result of sending the message is [true]")) {
            ++published;
        } else if (m == "Send event fails, discard the event.") {
            ++refused;
        } else if (StartsWith(m, "The result of sending the syslog [")) {
            static const std::string falseMark = "[false]";
            bool failed = m.size() >= falseMark.size() &&
                          m.compare(m.size() - falseMark.size(), falseMark.size(), falseMark) == 0;
            ++(failed ? refused : published);
        } else if (StartsWith(m, "Send queue is restored from the spool.[")) {
            restored += FieldValue(m, "restored");
        } else if (StartsWith(m, "Send queue is full, drop the oldest items.[")) {
            overflowDropped += FieldValue(m, "dropped");
        } else if (StartsWith(m, COUNTERS_PREFIX)) {
            AddCounters(m);
        }
    }

    void AddCounters(const std::string& m)
    {
        size_t at = sizeof(COUNTERS_PREFIX) - 1;
        while (at < m.size()) {
            size_t equals = m.find('=', at);
            if (equals == std::string::npos) {
                break;
            }
            totals[m.substr(at, equals - at)] += strtoull(m.c_str() + equals + 1, nullptr, 10);
            size_t next = m.find(", ", equals);
            at = next == std::string::npos ? m.size() : next + 2;
        }
    }

    static constexpr const char COUNTERS_PREFIX[] = "Send counters changed since the last report.[";
    std::map<std::string, unsigned long long> totals;
};


class Library {
public:
    explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* Get() const { return handle; }

private:
    void* handle;
};

// The exit status of a run ended by a signal, as a shell reports it.
int SignalStatus(int signal)
{
    return 128 + signal;
}

// BaseCommStart for --follow, on a thread of its own, so that the log is
// followed (and pushed into the queue and the spool) while a start waits
// for a broker; a failed start is tried again every retry seconds, and each
// failure and the final success are said on standard error.
class Starter {
public:
    Starter(bool (*startCall)(), long long retrySeconds) : start(startCall), retry(retrySeconds) {}

    void Begin()
    {
        ++attempts;
        attempt = std::async(std::launch::async, start);
    }
    // True once a start succeeded; begins the next attempt when it is due.
    bool Poll()
    {
        if (started) {
            return true;
        }
        if (attempt.valid()) {
            if (attempt.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return false;
            }
            Settle(attempt.get());
            return started;
        }
        if (std::chrono::steady_clock::now() >= nextAttempt) {
            Begin();
        }
        return false;
    }
    // Waits for an attempt under way, before the library is stopped.
    void Finish()
    {
        if (attempt.valid()) {
            Settle(attempt.get());
        }
    }

private:
    void Settle(bool result)
    {
        started = result;
        if (started) {
            if (attempts > 1) {
                fprintf(stderr, "zedo run: BaseCommStart succeeded at attempt %d\n", attempts);
            }
            return;
        }
        if (attempts == 1) {
            fprintf(stderr, "zedo run: BaseCommStart failed\nzedo run: trying the start again every %lld s\n", retry);
        } else {
            fprintf(stderr, "zedo run: BaseCommStart failed again (attempt %d), next in %lld s\n", attempts, retry);
        }
        nextAttempt = std::chrono::steady_clock::now() + std::chrono::seconds(retry);
    }

    bool (*start)();
    long long retry;
    int attempts = 0;
    bool started = false;
    std::future<bool> attempt;
    std::chrono::steady_clock::time_point nextAttempt{};
};

struct RunOptions {
    std::string eventsFile, syslogFile, proxy, libraryPath, speedText, timeoutText = "300";
    std::string spoolDir, spoolMaxBytes, followFile, stateFile, intervalText = "500", retryText = "5";
    bool minuteLimit = false;
};

// The follower's side of --follow: reads what the log gained and pushes each
// line as a syslog line. It reads nothing while the queue holds many items
// not yet handled, so that a broker that is down makes the log file, not the
// queue's overflow rule, hold the lines meanwhile. With a state file it
// resumes from the place saved there and saves its place after the lines
// before it were pushed (with a spool: written to the spool), at most ten
// times a second while lines flow, never while idle, and once at the end.
class Follower {
public:
    Follower(const std::string& path, const std::string& stateFile) : statePath(stateFile)
    {
        FollowPosition saved;
        if (!statePath.empty() && LoadFollowState(statePath, ResolvedPath(path), saved) == FollowStateLoad::LOADED) {
            watcher.ResumeFrom(saved);
        } else {
            watcher.SetPath(path);
        }
    }

    // Pushes new lines while the queue has room (inFlight items are not
    // handled yet). A batch the follower returned is pushed to its end
    // before the next is read, and the place after it is saved only then.
    void Pass(const Interface& api, size_t inFlight, size_t& accepted, size_t& refused)
    {
        if (next == lines.size()) {
            if (inFlight >= FOLLOW_IN_FLIGHT_BOUND) {
                more = false;  // nothing to do before the senders make room: the usual pause
                return;
            }
            lines.clear();
            next = 0;
            (void)watcher.ReadNewLines(lines);
        }
        size_t room = inFlight >= FOLLOW_IN_FLIGHT_BOUND ? 0 : FOLLOW_IN_FLIGHT_BOUND - inFlight;
        for (; next < lines.size() && room > 0; ++next, --room) {
            ++(api.pushSyslog(lines[next]) ? accepted : refused);
        }
        if (next < lines.size()) {
            more = false;  // the rest of the batch waits for room, a pause away
            return;
        }
        more = watcher.HasMoreLines();
        unsaved = unsaved || !lines.empty();
        if (unsaved && std::chrono::steady_clock::now() >= nextSave) {
            Save();
        }
    }
    bool HasMore() const { return more; }

    // Saves the place after the last batch pushed whole (also at the end of
    // a run); while a batch is pushed only in part, the place before it stays.
    void Save()
    {
        FollowPosition position;
        if (statePath.empty() || !unsaved || next < lines.size() || !watcher.GetPosition(position)) {
            return;
        }
        (void)SaveFollowState(statePath, position);  // a failure is logged; the next save tries again
        unsaved = false;
        nextSave = std::chrono::steady_clock::now() + SAVE_INTERVAL;
    }

private:
    static std::string ResolvedPath(const std::string& path)
    {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return path;
        }
        std::string out(resolved);
        free(resolved);
        return out;
    }

    // Below the queue's capacity (2000), so that neither the lines pushed
    // nor the retry of a failed send makes the queue drop its oldest.
    static constexpr size_t FOLLOW_IN_FLIGHT_BOUND = 1500;
    static constexpr std::chrono::milliseconds SAVE_INTERVAL{100};
    LogWatcher watcher;
    std::string statePath;
    std::vector<std::string> lines;  // the last batch; lines[next] on are not pushed yet
    size_t next = 0;
    bool more = false;
    bool unsaved = false;
    std::chrono::steady_clock::time_point nextSave{};
};

int RunMain(int argc, char** argv)
{
    RunOptions o;
    zedo::ArgParser parser(
        "zedo run [--events FILE] [--minute-limit] [--syslog FILE] [--follow LOG [--state FILE] [--interval MS] "
        "[--retry SECONDS]] "
        "[--spool DIR [--spool-max-bytes N]] [--proxy ADDR] [--library PATH] [--config FILE] [--set K=V]... "
        "[--speed N] [--timeout SECONDS]",
        "Acts as the host agent: loads the library, pushes every line of --events (event id = line number) and "
        "of --syslog, starts it, waits until every pushed item was published or refused, and stops it. With "
        "--follow it follows LOG from its end (or from the place kept in the --state file) and pushes each new "
        "line as a syslog line until SIGINT or SIGTERM; with --spool and --state a kill -9 loses no line; "
        "a start that fails (a broker down) is tried again every --retry seconds while the lines go on into the "
        "queue (and the spool). With --spool the library keeps its queues in DIR across a stop, a crash and a "
        "restart. Without --proxy it publishes to an embedded Kafka and prints every message of the topic "
        "topic_tav_nmlog_os at the end, one per line (control characters escaped when standard output is a "
        "terminal). Progress and the totals go to standard error. Exit 0 when every pushed item was handled in "
        "time, 1 when not (timeout or a failed start), 2 on a usage or I/O error, 128 + the signal's number "
        "(130, 143) when SIGINT or SIGTERM ended it, after the library was stopped and the totals printed.");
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
    parser.Value("--proxy", &o.proxy, "ADDR", "publish through the message-queue proxy at ADDR:32018");
    parser.Value("--library", &o.libraryPath, "PATH", "the shared library (default: " ZEDO_SONAME " beside zedo, else as the loader finds it)");
    parser.Value("--speed", &o.speedText, "N", "run the thread runner and scheduler N times faster (default 1)");
    parser.Value("--timeout", &o.timeoutText, "SECONDS",
                 "give up after this long (default 300; not with --follow)");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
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
    if (!o.spoolMaxBytes.empty() && !zedo::ParseInteger(o.spoolMaxBytes, 1, 1LL << 50, maxBytes)) {
        return parser.UsageError("--spool-max-bytes needs a number of bytes");
    }
    if (!o.speedText.empty()) {
        char* end = nullptr;
        double speed = strtod(o.speedText.c_str(), &end);
        if (end == o.speedText.c_str() || *end != '\0' || !(speed > 0) || speed > 1e6) {
            return parser.UsageError("--speed needs a positive number");
        }
        host::SetSpeedFactor(speed);
    }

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
    // A log that cannot be read now is only polled in vain, unless a saved
    // place is there to wait for it (a rotation may have just renamed it).
    std::string readable;
    if (follow && !zedo::ReadablePath(o.followFile, readable)) {
        int error = errno;
        if (o.stateFile.empty() || access(o.stateFile.c_str(), F_OK) != 0) {
            return zedo::ReportPath(zedo::EXIT_USAGE, o.followFile, error);
        }
    }
    std::vector<std::string> events, lines;
    if (!o.eventsFile.empty() && !ReadLines(o.eventsFile, events)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, o.eventsFile, errno);
    }
    if (!o.syslogFile.empty() && !ReadLines(o.syslogFile, lines)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, o.syslogFile, errno);
    }

    // Before any thread is made, so that only the waits below take them.
    sigset_t stopSignals = zedo::BlockStopSignals();

    if (o.libraryPath.empty()) {
        o.libraryPath = DefaultLibraryPath();
    }
    Library library(o.libraryPath);
    if (library.Get() == nullptr) {
        fprintf(stderr, "zedo run: cannot load %s: %s\n", o.libraryPath.c_str(), dlerror());
        return zedo::EXIT_USAGE;
    }
    Interface api;
    if (!ResolveAll(library.Get(), api)) {
        return zedo::EXIT_USAGE;
    }

    host::EmbeddedKafka kafka;
    if (o.proxy.empty()) {
        if (!kafka.Start(zedo::AGENT_TOPIC)) {
            fprintf(stderr, "zedo run: cannot start the embedded Kafka: %s\n", kafka.Error().c_str());
            return zedo::EXIT_USAGE;
        }
        host::SetAgentSetting("mqproxyip", kafka.ProxyAddress());
        fprintf(stderr, "zedo run: embedded Kafka behind the proxy at %s:%d\n", kafka.ProxyAddress().c_str(),
                Common::BaseComm::KAFKA_PROXY_PORT);
    } else {
        host::SetAgentSetting("mqproxyip", o.proxy);
    }
    if (!o.spoolDir.empty()) {
        host::SetAgentSetting("spooldir", o.spoolDir);
    }
    if (!o.spoolMaxBytes.empty()) {
        host::SetAgentSetting("spoolmaxbytes", o.spoolMaxBytes);
    }

    host::LogCapture log;
    Tally tally;
    if (!api.baseCommInit()) {
        fprintf(stderr, "zedo run: BaseCommInit failed\n");
        return zedo::EXIT_NEGATIVE;
    }
    size_t accepted = 0, refusedAtPush = 0;
    RepeatMirror mirror;
    for (size_t i = 0; i < events.size(); ++i) {
        unsigned int eventId = static_cast<unsigned int>(i + 1);
        bool queued;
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
    tally.Drain(log);
    // Everything queued is published or refused, unless a full queue dropped it.
    auto expected = [&] { return accepted + tally.restored - tally.overflowDropped; };
    fprintf(stderr, "zedo run: %zu pushed, %zu queued, %zu refused or filtered at the push\n",
            events.size() + lines.size(), expected(), refusedAtPush);
    if (tally.restored != 0) {
        fprintf(stderr, "zedo run: %zu restored from the spool\n", tally.restored);
    }

    using Clock = std::chrono::steady_clock;
    std::unique_ptr<Follower> follower;
    Starter starter(api.baseCommStart, retrySeconds);
    if (follow) {
        follower.reset(new Follower(o.followFile, o.stateFile));
        fprintf(stderr, "zedo run: following %s\n", o.followFile.c_str());
        starter.Begin();
    } else if (!api.baseCommStart()) {
        fprintf(stderr, "zedo run: BaseCommStart failed\n");
        api.baseCommStop();
        return zedo::EXIT_NEGATIVE;
    }
    const long long waitMs = follow ? intervalMs : 100;
    const struct timespec pause = {static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000};
    const struct timespec noPause = {0, 0};
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t reported = static_cast<size_t>(-1);
    Clock::time_point nextProgress = Clock::now();
    int stopSignal = 0;
    for (;;) {
        tally.Drain(log);
        if (follower) {
            size_t inFlight = expected() - std::min(expected(), tally.Handled());
            follower->Pass(api, inFlight, accepted, refusedAtPush);
        }
        if (follow) {
            (void)starter.Poll();
        }
        if (follow && tally.Handled() + accepted + refusedAtPush != reported && Clock::now() >= nextProgress) {
            fprintf(stderr, "zedo run: %zu pushed, %zu published, %zu refused\n", accepted + refusedAtPush,
                    tally.published, tally.refused);
            reported = tally.Handled() + accepted + refusedAtPush;
            nextProgress = Clock::now() + std::chrono::seconds(1);
        }
        if (!follow) {
            if (tally.Handled() != reported) {
                fprintf(stderr, "zedo run: %zu published, %zu refused, of %zu\n", tally.published, tally.refused,
                        expected());
                reported = tally.Handled();
            }
            if (tally.Handled() >= expected() || Clock::now() >= deadline) {
                break;
            }
        }
        int got = sigtimedwait(&stopSignals, nullptr, follower && follower->HasMore() ? &noPause : &pause);
        if (got == SIGINT || got == SIGTERM) {
            stopSignal = got;
            break;
        }
    }
    if (follower) {
        follower->Save();
    }
    starter.Finish();
    api.baseCommStop();
    tally.Drain(log);
    tally.PrintTotals();
    bool complete = tally.Handled() >= expected();
    if (stopSignal != 0) {
        fprintf(stderr, "zedo run: stopped by %s\n", stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    } else if (!complete) {
        fprintf(stderr, "zedo run: timed out with %zu of %zu handled\n", tally.Handled(), expected());
    }

    if (o.proxy.empty()) {
        std::vector<std::string> messages;
        if (!kafka.ReadTopic(zedo::AGENT_TOPIC, messages)) {
            fprintf(stderr, "zedo run: cannot read the topic back\n");
            return zedo::EXIT_USAGE;
        }
        // To a terminal, a message cannot move the cursor or forge a line;
        // to a pipe or a file it stays byte-exact.
        const bool terminal = isatty(STDOUT_FILENO) == 1;
        for (const std::string& m : messages) {
            const std::string shown = terminal ? host::EscapeControlCharacters(m) : m;
            fwrite(shown.data(), 1, shown.size(), stdout);
            fputc('\n', stdout);
        }
        if (fflush(stdout) != 0 || ferror(stdout)) {
            return zedo::EXIT_USAGE;
        }
    }
    if (stopSignal != 0) {
        return SignalStatus(stopSignal);
    }
    return complete ? zedo::EXIT_OK : zedo::EXIT_NEGATIVE;
}

}  // namespace

static zedo::Registrar registrar{"run", "act as the host agent: push events, syslog lines or a followed log to Kafka",
                                 RunMain,
                                 zedo::AGENT_COMMAND};
