// zedo run: acts as the host agent. Loads the shared library by path,
// resolves its ten interface functions, pushes events and syslog lines,
// starts the library against the embedded Kafka (or a proxy), waits until
// everything pushed was published or refused, and stops it.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "embedded_kafka.h"
#include "frame.h"
#include "host_control.h"

namespace {

const char* const TOPIC = "topic_tav_nmlog_os";
constexpr int PROXY_PORT = 32018;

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

// A queue's item count after one more push, as the queue itself counts it
// while nothing is taken out: a full queue drops its oldest items first.
size_t CountAfterPush(size_t count)
{
    if (count >= Common::BaseComm::SEND_QUEUE_CAPACITY) {
        count -= Common::BaseComm::SEND_QUEUE_DROP_COUNT;
    }
    return count + 1;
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

struct Progress {
    size_t published = 0;
    size_t refused = 0;
};

// Outcomes the senders have logged so far.
Progress Count(const host::LogCapture& log)
{
    Progress p;
    for (const host::LogRecord& r : log.Records()) {
        if (r.message.rfind("The result of sending the message is [true]", 0) == 0) {
            ++p.published;
        } else if (r.message == "Send event fails, discard the event.") {
            ++p.refused;
        } else if (r.message.rfind("The result of sending the syslog [", 0) == 0) {
            if (r.message.size() >= 8 && r.message.compare(r.message.size() - 8, 8, "[false]") == 0) {
                ++p.refused;
            } else {
                ++p.published;
            }
        }
    }
    return p;
}

// The library's send counters, summed over every report it logged (the
// periodic task's and the last one, at the stop), printed on standard error.
void PrintSendTotals(const host::LogCapture& log)
{
    const std::string prefix = "Send counters changed since the last report.[";
    std::map<std::string, unsigned long long> totals;
    for (const host::LogRecord& r : log.Records()) {
        if (r.message.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        size_t at = prefix.size();
        while (at < r.message.size()) {
            size_t equals = r.message.find('=', at);
            if (equals == std::string::npos) {
                break;
            }
            totals[r.message.substr(at, equals - at)] += strtoull(r.message.c_str() + equals + 1, nullptr, 10);
            size_t next = r.message.find(", ", equals);
            at = next == std::string::npos ? r.message.size() : next + 2;
        }
    }
    fprintf(stderr,
            "zedo run: totals: event published=%llu retries=%llu undeliverable=%llu adapter-refused=%llu "
            "repeats=%llu overflow=%llu; syslog published=%llu retries=%llu undeliverable=%llu overflow=%llu\n",
            totals["eventPublished"], totals["eventRetries"], totals["eventUndeliverable"],
            totals["eventAdapterRefused"], totals["eventRepeatDropped"], totals["eventOverflowDropped"],
            totals["syslogPublished"], totals["syslogRetries"], totals["syslogUndeliverable"],
            totals["syslogOverflowDropped"]);
}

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

int RunMain(int argc, char** argv)
{
    std::string eventsFile, syslogFile, proxy, libraryPath, speedText, timeoutText = "300";
    bool minuteLimit = false;
    zedo::ArgParser parser(
        "zedo run [--events FILE] [--minute-limit] [--syslog FILE] [--proxy ADDR] [--library PATH] [--config FILE] "
        "[--set K=V]... [--speed N] [--timeout SECONDS]",
        "Acts as the host agent: loads the library, pushes every line of --events (event id = line number) and "
        "of --syslog, starts it, waits until every pushed item was published or refused, and stops it. Without "
        "--proxy it publishes to an embedded Kafka and prints every message of the topic topic_tav_nmlog_os at "
        "the end, one per line. Progress goes to standard error. Exit 0 when every pushed item was handled in "
        "time, 1 when not (timeout or a failed start), 2 on a usage or I/O error.");
    parser.Value("--events", &eventsFile, "FILE", "events, one JSON text per line");
    parser.Flag("--minute-limit", &minuteLimit, "push events through the repeat filter");
    parser.Value("--syslog", &syslogFile, "FILE", "syslog lines, one per line");
    parser.Value("--proxy", &proxy, "ADDR", "publish through the message-queue proxy at ADDR:32018");
    parser.Value("--library", &libraryPath, "PATH", "the shared library (default: " ZEDO_SONAME " beside zedo, else as the loader finds it)");
    parser.Value("--speed", &speedText, "N", "run the thread runner and scheduler N times faster (default 1)");
    parser.Value("--timeout", &timeoutText, "SECONDS", "give up after this long (default 300)");
    std::vector<std::string> positional;
    int parsed = parser.Parse(argc, argv, &positional);
    if (parsed >= 0) {
        return parsed;
    }
    if (!positional.empty()) {
        return parser.UsageError("unexpected argument: " + positional[0]);
    }
    long long timeoutSeconds = 0;
    if (!zedo::ParseInteger(timeoutText, 1, 86400, timeoutSeconds)) {
        return parser.UsageError("--timeout needs whole seconds from 1 to 86400");
    }
    if (!speedText.empty()) {
        char* end = nullptr;
        double speed = strtod(speedText.c_str(), &end);
        if (end == speedText.c_str() || *end != '\0' || !(speed > 0) || speed > 1e6) {
            return parser.UsageError("--speed needs a positive number");
        }
        host::SetSpeedFactor(speed);
    }

    if (zedo::IsStandardInput(eventsFile) && zedo::IsStandardInput(syslogFile)) {
        return parser.UsageError("standard input can feed --events or --syslog, not both");
    }
    std::vector<std::string> events, lines;
    if (!eventsFile.empty() && !ReadLines(eventsFile, events)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, eventsFile, errno);
    }
    if (!syslogFile.empty() && !ReadLines(syslogFile, lines)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, syslogFile, errno);
    }

    if (libraryPath.empty()) {
        libraryPath = DefaultLibraryPath();
    }
    Library library(libraryPath);
    if (library.Get() == nullptr) {
        fprintf(stderr, "zedo run: cannot load %s: %s\n", libraryPath.c_str(), dlerror());
        return zedo::EXIT_USAGE;
    }
    Interface api;
    if (!ResolveAll(library.Get(), api)) {
        return zedo::EXIT_USAGE;
    }

    host::EmbeddedKafka kafka;
    if (proxy.empty()) {
        if (!kafka.Start(TOPIC)) {
            fprintf(stderr, "zedo run: cannot start the embedded Kafka: %s\n", kafka.Error().c_str());
            return zedo::EXIT_USAGE;
        }
        host::SetAgentSetting("mqproxyip", kafka.ProxyAddress());
        fprintf(stderr, "zedo run: embedded Kafka behind the proxy at %s:%d\n", kafka.ProxyAddress().c_str(),
                PROXY_PORT);
    } else {
        host::SetAgentSetting("mqproxyip", proxy);
    }

    host::LogCapture log;
    if (!api.baseCommInit()) {
        fprintf(stderr, "zedo run: BaseCommInit failed\n");
        return zedo::EXIT_NEGATIVE;
    }
    // Nothing is taken out of the queues before the start, so what stays
    // queued is known from the pushes alone.
    size_t queuedEvents = 0, queuedLines = 0, refusedAtPush = 0;
    RepeatMirror mirror;
    for (size_t i = 0; i < events.size(); ++i) {
        unsigned int eventId = static_cast<unsigned int>(i + 1);
        bool queued;
        if (minuteLimit) {
            queued = mirror.LetsThrough(events[i]);
            api.pushMinuteLimitEvent(eventId, events[i]);
        } else {
            queued = api.pushEvent(eventId, events[i]);
        }
        if (queued) {
            queuedEvents = CountAfterPush(queuedEvents);
        } else {
            ++refusedAtPush;
        }
    }
    for (const std::string& line : lines) {
        if (api.pushSyslog(line)) {
            queuedLines = CountAfterPush(queuedLines);
        } else {
            ++refusedAtPush;
        }
    }
    size_t expected = queuedEvents + queuedLines;
    size_t pushed = events.size() + lines.size();
    fprintf(stderr, "zedo run: %zu pushed, %zu queued, %zu refused or filtered at the push\n", pushed, expected,
            refusedAtPush);

    if (!api.baseCommStart()) {
        fprintf(stderr, "zedo run: BaseCommStart failed\n");
        api.baseCommStop();
        return zedo::EXIT_NEGATIVE;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    Progress progress;
    size_t reported = static_cast<size_t>(-1);
    for (;;) {
        progress = Count(log);
        size_t handled = progress.published + progress.refused;
        if (handled != reported) {
            fprintf(stderr, "zedo run: %zu published, %zu refused, of %zu\n", progress.published, progress.refused,
                    expected);
            reported = handled;
        }
        if (handled >= expected || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    api.baseCommStop();
    PrintSendTotals(log);
    bool complete = progress.published + progress.refused >= expected;
    if (!complete) {
        fprintf(stderr, "zedo run: timed out with %zu of %zu handled\n", progress.published + progress.refused,
                expected);
    }

    if (proxy.empty()) {
        std::vector<std::string> messages;
        if (!kafka.ReadTopic(TOPIC, messages)) {
            fprintf(stderr, "zedo run: cannot read the topic back\n");
            return zedo::EXIT_USAGE;
        }
        for (const std::string& m : messages) {
            fprintf(stdout, "%s\n", m.c_str());
        }
        fflush(stdout);
    }
    return complete ? zedo::EXIT_OK : zedo::EXIT_NEGATIVE;
}

}  // namespace

static zedo::Registrar registrar{"run", "act as the host agent: push events and syslog lines to Kafka", RunMain,
                                 zedo::AGENT_COMMAND};
