// Cost of a push. The send queue's push from 1, 2 and 4 host threads against
// a bare mutex-and-list push with the same bound, and the minute-limited push
// (repeat filter in front) against the plain push of the exported interface
// and against a filter that records the whole content text (the record a
// keyed digest replaced: same parse, same queue, text keys).
// Nothing is sent: the queues stay full, so every push past the bound also
// pays its share of dropping the oldest items, in both variants alike, and
// the send queue's push its share of the one error line logged per overflow
// (one line per 400 items dropped).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "host_control.h"

namespace {

const std::string kEvent =
    R"({"eventType":"webshell","eventTime":"2024-05-06T07:10:11Z","eventContent":{"path":"/var/www/html/uploads/)"
    R"(cmd.php","context":"<?php system($_GET['c']); ?>","size":1024,"owner":"www-data","mode":"0644"}})";

class UnsentQueue : public Common::BaseComm::NetCommBase {
public:
    void SendControlMsg(void*, void*) override {}
    bool InitTransport() override { return true; }
    bool StartTransport() override { return true; }
    void StopTransport() override {}
    Common::BaseComm::SendResult SendEvent(const std::string&) override { return Common::BaseComm::SEND_OK; }
    Common::BaseComm::SendResult SendSyslog(const std::string&) override { return Common::BaseComm::SEND_OK; }
};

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
