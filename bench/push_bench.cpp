// Cost of a push. The send queue's push from 1, 2 and 4 host threads against
// a bare mutex-and-list push with the same bound, and the minute-limited push
// (repeat filter in front) against the plain push of the exported interface
// and against a filter that records the whole content text (the record a
// keyed digest replaced: same parse, same queue, text keys).
// With a spool: the same push that also appends its record to the spool
// segment, beside a bare write(2) of the same bytes to a file; the bytes a
// spooled item takes on disk; and the load of a full spool (4,000 items) at
// start beside reading the same segment files with cat.
// Nothing is sent: the queues stay full, so every push past the bound also
// pays its share of dropping the oldest items, in both variants alike, and
// the send queue's push its share of the one error line logged per overflow
// (one line per 400 items dropped).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/common/spool_record.h"
#include "host_control.h"
#include "unsent_queue.h"

extern char** environ;

namespace {

const std::string kEvent =
    R"({"eventType":"webshell","eventTime":"2024-05-06T07:10:11Z","eventContent":{"path":"/var/www/html/uploads/)"
    R"(cmd.php","context":"<?php system($_GET['c']); ?>","size":1024,"owner":"www-data","mode":"0644"}})";

UnsentQueue& Queue()
{
    static UnsentQueue* queue = [] {
        auto* q = new UnsentQueue;
        q->Init();
        return q;
    }();
    return *queue;
}

// The baseline: a mutex, a list and the same bound, nothing else.
struct BareQueue {
    std::mutex mutex;
    std::list<Common::BaseComm::EventItem> items;

    void Push(uint32_t id, const std::string& message)
    {
        Common::BaseComm::EventItem item;
        item.eventId = id;
        item.message = message;
        std::lock_guard<std::mutex> lock(mutex);
        if (items.size() >= Common::BaseComm::SEND_QUEUE_CAPACITY) {
            for (uint64_t i = 0; i < Common::BaseComm::SEND_QUEUE_DROP_COUNT; ++i) {
                items.pop_front();
            }
        }
        items.push_back(std::move(item));
    }
};

BareQueue& Bare()
{
    static BareQueue* bare = new BareQueue;
    return *bare;
}

void BM_SendQueuePush(benchmark::State& state)
{
    UnsentQueue& queue = Queue();
    uint32_t id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.PushEvent(id++, kEvent));
    }
}
BENCHMARK(BM_SendQueuePush)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_BareMutexListPush(benchmark::State& state)
{
    BareQueue& bare = Bare();
    uint32_t id = 1;
    for (auto _ : state) {
        bare.Push(id++, kEvent);
    }
}
BENCHMARK(BM_BareMutexListPush)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A fresh spool directory under $TMPDIR (or /tmp) for the run.
std::string SpoolDir(const char* name)
{
    const char* base = getenv("TMPDIR");
    static const std::string root = [&] {
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/push-bench-XXXXXX";
        return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
    }();
    return root + "/" + name;
}

// A queue that opens its spool in dir, the setting set only for its init.
UnsentQueue* SpooledQueue(const std::string& dir)
{
    host::SetAgentSetting("spooldir", dir);
    auto* q = new UnsentQueue;
    q->Init();
    host::UnsetAgentSetting("spooldir");
    return q;
}

// Full queues, as in BM_SendQueuePush: every push also writes its record,
// and the overflow's drops are marked done; the sync thread syncs once a
// second; segments whose items were all dropped are deleted.
void BM_SpooledQueuePush(benchmark::State& state)
{
    static UnsentQueue* queue = SpooledQueue(SpoolDir("push"));
    if (!queue->SpoolOpen()) {
        state.SkipWithError("the spool did not open");
        return;
    }
    uint32_t id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue->PushEvent(id++, kEvent));
    }
}
BENCHMARK(BM_SpooledQueuePush)->Threads(1)->Threads(4)->UseRealTime();

// The floor of a spooled push: one write(2) of the record's bytes (header and
// event) to a file opened O_APPEND, shared by the threads. The file is cut
// back now and then so that it stays in the page cache.
void BM_BareWrite(benchmark::State& state)
{
    static int fd = open(SpoolDir("bare").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string record = std::string(Common::BaseComm::SPOOL_RECORD_HEADER_SIZE, 'h') + kEvent;
    uint64_t written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, record.data(), record.size()));
        if (++written % 65536 == 0 && state.thread_index() == 0) {
            benchmark::DoNotOptimize(ftruncate(fd, 0));
        }
    }
}
BENCHMARK(BM_BareWrite)->Threads(1)->Threads(4)->UseRealTime();

// Bytes on disk per spooled item beyond the item itself.
void BM_SpoolBytesPerItem(benchmark::State& state)
{
    const std::string dir = SpoolDir("size");
    double overhead = 0;
    for (auto _ : state) {
        UnsentQueue* queue = SpooledQueue(dir);
        for (uint32_t id = 1; id <= 1000; ++id) {
            queue->PushEvent(id, kEvent);
        }
        overhead = static_cast<double>(queue->EventSpool().FileBytes()) / 1000 - static_cast<double>(kEvent.size());
        queue->Stop();
        delete queue;
        if (system(("rm -f '" + dir + "'/event.*.seg").c_str()) != 0) {
            state.SkipWithError("segments not removed");
        }
    }
    state.counters["item_bytes"] = static_cast<double>(kEvent.size());
    state.counters["overhead_bytes"] = overhead;
}
BENCHMARK(BM_SpoolBytesPerItem)->Iterations(3);

// A spool as a stop leaves it with both queues full: 2,000 events and 2,000
// syslog lines.
const std::string& FullSpool()
{
    static const std::string dir = [] {
        const std::string path = SpoolDir("full");
        UnsentQueue* queue = SpooledQueue(path);
        for (uint32_t id = 1; id <= Common::BaseComm::SEND_QUEUE_CAPACITY; ++id) {
            queue->PushEvent(id, kEvent);
            queue->PushSyslog("<13>Jan  1 00:00:00 host sshd[1234]: Accepted publickey for root from 10.0.0.1 "
                              "port 22 ssh2: RSA SHA256:abcdefghijklmnopqrstuvwxyz " + std::to_string(id));
        }
        queue->Stop();
        delete queue;
        return path;
    }();
    return dir;
}

// Init with the spool: open, read, check every record and queue the items
// (then the stop that keeps them again, which writes nothing).
void BM_LoadFullSpool(benchmark::State& state)
{
    const std::string& dir = FullSpool();
    for (auto _ : state) {
        UnsentQueue* queue = SpooledQueue(dir);
        if (queue->EventQueueSize() + queue->SyslogQueueSize() != 2 * Common::BaseComm::SEND_QUEUE_CAPACITY) {
            state.SkipWithError("the spool did not load whole");
        }
        queue->Stop();
        delete queue;
    }
}
BENCHMARK(BM_LoadFullSpool)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same files read by cat to /dev/null.
void BM_CatFullSpool(benchmark::State& state)
{
    const std::string& dir = FullSpool();
    glob_t files;
    if (glob((dir + "/*.seg").c_str(), 0, nullptr, &files) != 0) {
        state.SkipWithError("no segment files");
        return;
    }
    std::vector<char*> argv{const_cast<char*>("cat")};
    argv.insert(argv.end(), files.gl_pathv, files.gl_pathv + files.gl_pathc);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("cat did not run");
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    globfree(&files);
}
BENCHMARK(BM_CatFullSpool)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainPush(benchmark::State& state)
{
    BaseCommInit();
    uint32_t id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PushEventToSendQueue(id++, kEvent));
    }
}
BENCHMARK(BM_PlainPush);

time_t g_benchNow = 1700000000;
time_t BenchClock(time_t*)
{
    return g_benchNow;
}

// 1000 events that differ only in their content's file name.
std::vector<std::string> DistinctEvents()
{
    std::vector<std::string> events(1000, kEvent);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].replace(events[i].find("cmd.php"), 7, "c" + std::to_string(1000 + i) + ".php");
    }
    return events;
}

// Every push a content not seen within the window: parsed, recorded, queued.
// 1000 contents in turn, the clock moved past the window after each round,
// so the record stays small.
void BM_MinuteLimitPushLetThrough(benchmark::State& state)
{
    BaseCommInit();
    RepeatFilterClock previous = SetRepeatFilterClock(BenchClock);
    const std::vector<std::string> events = DistinctEvents();
    uint32_t id = 1;
    int next = 0;
    for (auto _ : state) {
        PushMinuteLimitEventToSendQueue(id++, events[next]);
        if (++next == 1000) {
            next = 0;
            g_benchNow += EVENT_REPEAT_WINDOW + 1;
        }
    }
    SetRepeatFilterClock(previous);
}
BENCHMARK(BM_MinuteLimitPushLetThrough);

// Every push a repeat within the window: parsed, looked up, dropped.
void BM_MinuteLimitPushRepeat(benchmark::State& state)
{
    BaseCommInit();
    RepeatFilterClock previous = SetRepeatFilterClock(BenchClock);
    uint32_t id = 1;
    PushMinuteLimitEventToSendQueue(id++, kEvent);
    for (auto _ : state) {
        PushMinuteLimitEventToSendQueue(id++, kEvent);
    }
    SetRepeatFilterClock(previous);
}
BENCHMARK(BM_MinuteLimitPushRepeat);

// The text-keyed record, with the filter's own window rule.
class TextRecordFilter {
public:
    void Push(uint32_t id, const std::string& message)
    {
        std::string content;
        if (!ExtractEventContent(message, content)) {
            return;
        }
        time_t now = g_benchNow;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = record.find(content);
            if (found != record.end()) {
                if (std::llabs(static_cast<long long>(now - found->second)) <= EVENT_REPEAT_WINDOW) {
                    return;
                }
                found->second = now;
            } else {
                record.emplace(std::move(content), now);
            }
        }
        PushEventToSendQueue(id, message);
    }
    void Clear() { record.clear(); }

private:
    std::mutex mutex;
    std::map<std::string, time_t> record;
};

void BM_TextRecordPushLetThrough(benchmark::State& state)
{
    BaseCommInit();
    TextRecordFilter filter;
    const std::vector<std::string> events = DistinctEvents();
    uint32_t id = 1;
    int next = 0;
    for (auto _ : state) {
        filter.Push(id++, events[next]);
        if (++next == 1000) {
            next = 0;
            g_benchNow += EVENT_REPEAT_WINDOW + 1;
        }
    }
}
BENCHMARK(BM_TextRecordPushLetThrough);

void BM_TextRecordPushRepeat(benchmark::State& state)
{
    BaseCommInit();
    TextRecordFilter filter;
    uint32_t id = 1;
    filter.Push(id++, kEvent);
    for (auto _ : state) {
        filter.Push(id++, kEvent);
    }
}
BENCHMARK(BM_TextRecordPushRepeat);

}  // namespace

// The overflow lines are part of a full queue's cost: they are formatted and
// written, to /dev/null rather than over the figures.
int main(int argc, char** argv)
{
    (void)host::SetLogFile("/dev/null");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
