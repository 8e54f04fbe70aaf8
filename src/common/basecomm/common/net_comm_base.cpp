#include "common/basecomm/common/net_comm_base.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "common/basecomm/common/catch_all.h"
#include "common/basecomm/common/spool_record.h"
#include "platform/log.h"

#define BASE_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/net_comm_base", level, __VA_ARGS__)

namespace Common {
namespace BaseComm {

namespace {

// After a stop the token wait no longer sleeps a whole second; it naps this
// long between checks so that a restarted sender does not spin on a core.
constexpr useconds_t STOPPED_TOKEN_POLL_US = 1000;

const char* QueueName(const SendQueue<EventItem>&)
{
    return "event";
}

const char* QueueName(const SendQueue<SyslogItem>&)
{
    return "syslog";
}

const std::string& Payload(const EventItem& item)
{
    return item.message;
}

const std::string& Payload(const SyslogItem& item)
{
    return item.line;
}

uint32_t Tag(const EventItem& item)
{
    return item.eventId;
}

uint32_t Tag(const SyslogItem&)
{
    return 0;
}

void FromSpool(SpooledItem& spooled, EventItem& item)
{
    item.eventId = spooled.tag;
    item.message = std::move(spooled.payload);
    item.spoolSeq = spooled.seq;
}

void FromSpool(SpooledItem& spooled, SyslogItem& item)
{
    item.line = std::move(spooled.payload);
    item.spoolSeq = spooled.seq;
}

// Posts the semaphore when its count does not exceed the item count, so the
// count stays a hint of at most one more than the items waiting.
template <typename Item>
void HintItemWaiting(SendQueue<Item>& queue)
{
    int value = 0;
    if (sem_getvalue(queue.semaphore.Get(), &value) != 0) {
        return;
    }
    if (value <= static_cast<int32_t>(queue.items.size())) {
        sem_post(queue.semaphore.Get());
    }
}

// Drops up to `count` items from the head, counts them and marks them done
// in the spool; returns how many went. Called with the queue's mutex held.
template <typename Item>
uint64_t DropOldest(SendQueue<Item>& queue, uint64_t count)
{
    std::vector<uint64_t> seqs;
    uint64_t dropped = 0;
    for (; dropped < count && !queue.items.empty(); ++dropped) {
        if (queue.items.front().spoolSeq != 0) {
            seqs.push_back(queue.items.front().spoolSeq);
        }
        queue.items.pop_front();
    }
    if (!seqs.empty()) {
        queue.spool.MarkDone(seqs);
    }
    queue.counters.overflowDropped.fetch_add(dropped, std::memory_order_relaxed);
    return dropped;
}

// Makes room in a full queue, oldest first, and counts what it dropped:
// false when the queue is full and may drop nothing. Called with the
// queue's mutex held; the caller reports the drop once the mutex is free.
template <typename Item>
bool MakeRoom(SendQueue<Item>& queue, uint64_t& dropped)
{
    dropped = 0;
    if (queue.items.size() < queue.capacity) {
        return true;
    }
    if (queue.dropCount == 0) {
        return false;
    }
    dropped = DropOldest(queue, queue.dropCount);
    return true;
}

// At the spool's cap the oldest items go, as at the queue's capacity, but
// only those whose segments must be deleted for the new record to fit.
// Returns how many went.
template <typename Item>
uint64_t MakeSpoolRoom(SendQueue<Item>& queue, size_t payloadLength)
{
    const uint64_t upTo = queue.spool.RoomUpTo(payloadLength);
    uint64_t count = 0;
    for (auto it = queue.items.begin(); upTo != 0 && it != queue.items.end() && it->spoolSeq <= upTo; ++it) {
        ++count;
    }
    return count == 0 ? 0 : DropOldest(queue, count);
}

// Writes a new item to the spool, when there is one. Called with the
// queue's mutex held, so that the spool's order is the queue's.
template <typename Item>
void SpoolItem(SendQueue<Item>& queue, Item& item, const PreparedRecord& prepared, uint64_t& dropped)
{
    dropped += MakeSpoolRoom(queue, Payload(item).size());
    item.spoolSeq = queue.spool.Append(prepared, Payload(item));
    if (item.spoolSeq != 0) {
        queue.counters.spooled.fetch_add(1, std::memory_order_relaxed);
    }
}

template <typename Item>
PreparedRecord Prepare(const Item& item)
{
    PreparedRecord prepared;
    prepared.tag = Tag(item);
    prepared.payloadCrc = SpoolPayloadCrc(Payload(item).data(), Payload(item).size());
    return prepared;
}

// One line per overflow, never one per item.
template <typename Item>
void ReportOverflow(const SendQueue<Item>& queue, uint64_t dropped)
{
    if (dropped > 0) {
        BASE_LOG(LOG_ERROR, "Send queue is full, drop the oldest items.[queue=%s, dropped=%llu]", QueueName(queue),
                 static_cast<unsigned long long>(dropped));
    }
}

// Appends the item, already in its own list node, at the tail (or, for a
// retry, at the head). The node (and a new item's checksum) is made before
// the lock is taken, so that without a spool nothing is allocated, and
// nothing can throw, under it; with one, only the spool's index of the item
// is. False when the queue is full and may drop nothing.
template <typename Item>
bool Insert(SendQueue<Item>& queue, std::list<Item>& node, bool atHead)
{
    // A new item is written to the spool; a retried one is there already.
    const bool spoolIt = !atHead && queue.spool.IsOpen();
    PreparedRecord prepared;
    if (spoolIt) {
        prepared = Prepare(node.front());
    }
    uint64_t dropped = 0;
    {
        std::lock_guard<Mutex> lock(queue.mutex);
        if (!MakeRoom(queue, dropped)) {
            return false;
        }
        if (spoolIt) {
            SpoolItem(queue, node.front(), prepared, dropped);
        }
        queue.items.splice(atHead ? queue.items.begin() : queue.items.end(), node);
        HintItemWaiting(queue);
    }
    ReportOverflow(queue, dropped);
    return true;
}

// Moves the head item, node and all, into `held`; false when the list is
// empty.
template <typename Item>
bool TakeHead(SendQueue<Item>& queue, std::list<Item>& held)
{
    std::lock_guard<Mutex> lock(queue.mutex);
    if (queue.items.empty()) {
        return false;
    }
    held.splice(held.begin(), queue.items, queue.items.begin());
    return true;
}

// Pop as the senders do it: the semaphore first, then the list; each
// miss has its own debug message.
template <typename Item>
bool TakeNext(SendQueue<Item>& queue, std::list<Item>& held, const char* noCount, const char* emptyList)
{
    if (sem_trywait(queue.semaphore.Get()) != 0) {
        BASE_LOG(LOG_DEBUG, "%s", noCount);
        return false;
    }
    if (!TakeHead(queue, held)) {
        BASE_LOG(LOG_DEBUG, "%s", emptyList);
        return false;
    }
    return true;
}

const char* const EVENT_QUEUE_EMPTY = "There has not message in queue, waiting...";
const char* const EVENT_LIST_EMPTY = "Message queue pop failed.";
const char* const SYSLOG_QUEUE_EMPTY = "There has not syslog in queue, waiting...";
const char* const SYSLOG_LIST_EMPTY = "There has no syslog in queue, waiting...";

// Empties the queue at a stop. What the spool holds is kept there for the
// next start; anything else still queued is a loss the log must show.
template <typename Item>
void Clear(SendQueue<Item>& queue)
{
    size_t dropped = 0;
    size_t kept = 0;
    const bool spooled = queue.spool.IsOpen();
    {
        std::lock_guard<Mutex> lock(queue.mutex);
        for (const Item& item : queue.items) {
            ++(spooled && item.spoolSeq != 0 ? kept : dropped);
        }
        queue.items.clear();
    }
    if (spooled) {
        BASE_LOG(LOG_INFO, "Send queue is kept in the spool at stop.[queue=%s, kept=%zu]", QueueName(queue), kept);
    }
    if (dropped != 0) {
        BASE_LOG(LOG_INFO, "Send queue is emptied at stop, drop its items.[queue=%s, dropped=%zu]", QueueName(queue),
                 dropped);
    }
}

// Puts what the spool held back into the queue, ahead of what was pushed
// since (an item that is in the spool and still queued, left by a push
// that raced the last stop, is taken once), then applies the capacity and
// overflow rule. Items queued but not in the spool are written to it now.
template <typename Item>
void Restore(SendQueue<Item>& queue, SpoolLoad& load)
{
    std::list<Item> restored;
    std::set<uint64_t> restoredSeqs;
    for (SpooledItem& spooled : load.items) {
        restored.emplace_back();
        FromSpool(spooled, restored.back());
        restoredSeqs.insert(spooled.seq);
    }
    queue.counters.restored.fetch_add(restored.size(), std::memory_order_relaxed);
    queue.counters.corruptSkipped.fetch_add(load.corrupt, std::memory_order_relaxed);
    queue.counters.overflowDropped.fetch_add(load.overflowed, std::memory_order_relaxed);
    const size_t count = restored.size();
    uint64_t dropped = load.overflowed;
    {
        std::lock_guard<Mutex> lock(queue.mutex);
        for (auto it = queue.items.begin(); it != queue.items.end();) {
            if (it->spoolSeq != 0 && restoredSeqs.count(it->spoolSeq) != 0) {
                it = queue.items.erase(it);
                continue;
            }
            it->spoolSeq = 0;  // numbered in a file that is gone
            ++it;
        }
        std::list<Item> fresh;
        fresh.splice(fresh.begin(), queue.items);
        queue.items.splice(queue.items.begin(), restored);
        while (!fresh.empty()) {
            if (queue.spool.IsOpen()) {
                SpoolItem(queue, fresh.front(), Prepare(fresh.front()), dropped);
            }
            queue.items.splice(queue.items.end(), fresh, fresh.begin());
        }
        while (queue.items.size() > queue.capacity && queue.dropCount > 0) {
            dropped += DropOldest(queue, queue.dropCount);
        }
        int value = 0;
        while (sem_getvalue(queue.semaphore.Get(), &value) == 0 && value <= static_cast<int32_t>(queue.items.size()) &&
               sem_post(queue.semaphore.Get()) == 0) {
        }
    }
    if (count != 0 || load.corrupt != 0) {
        BASE_LOG(LOG_INFO, "Send queue is restored from the spool.[queue=%s, restored=%zu, corruptSkipped=%llu]",
                 QueueName(queue), count, static_cast<unsigned long long>(load.corrupt));
    }
    ReportOverflow(queue, dropped);
}

template <typename Item>
size_t Size(SendQueue<Item>& queue)
{
    std::lock_guard<Mutex> lock(queue.mutex);
    return queue.items.size();
}

void LogPassException(const char* thread, const char* reason)
{
    BASE_LOG(LOG_ERROR, "Sending pass failed with an exception.[thread=%s, reason=%s]", thread, reason);
}

// Runs a step of a pass of thread; an exception is logged and gives `failed`.
template <typename Result, typename Call>
Result InPass(const char* thread, Result failed, Call&& call)
{
    return CatchAll(failed, call, [thread](const char* reason) { LogPassException(thread, reason); });
}

}  // namespace

SendCounters QueueCounters::Read() const
{
    SendCounters out;
    out.overflowDropped = overflowDropped.load(std::memory_order_relaxed);
    out.repeatDropped = repeatDropped.load(std::memory_order_relaxed);
    out.adapterRefused = adapterRefused.load(std::memory_order_relaxed);
    out.undeliverable = undeliverable.load(std::memory_order_relaxed);
    out.retries = retries.load(std::memory_order_relaxed);
    out.published = published.load(std::memory_order_relaxed);
    out.spooled = spooled.load(std::memory_order_relaxed);
    out.restored = restored.load(std::memory_order_relaxed);
    out.corruptSkipped = corruptSkipped.load(std::memory_order_relaxed);
    return out;
}

Mutex::Mutex() : initResult(pthread_mutex_init(&mutex, nullptr)) {}

Mutex::~Mutex()
{
    if (initResult == 0) {
        pthread_mutex_destroy(&mutex);
    }
}

Semaphore::Semaphore() : initialised(sem_init(&semaphore, 0, 0) == 0) {}

Semaphore::~Semaphore()
{
    if (initialised) {
        sem_destroy(&semaphore);
        initialised = false;
    }
}

NetCommBase::NetCommBase()
    : running(false),
      sendEventThread(0),
      sendLimit(SEND_LIMIT_DEFAULT),
      stopRequested(false),
      bucketIncThread(0),
      tokens(0),
      sendSyslogThread(0),
      lastServed(NO_SENDER),
      eventSenderWaiting(false),
      syslogSenderWaiting(false),
      tokenGeneration(0)
{
}

// The queue members are destroyed in reverse order of declaration: the syslog
// queue (mutex, semaphore, items), then the event queue. Threads are not
// stopped here.
NetCommBase::~NetCommBase() = default;

void NetCommBase::RegisterControlMsgHandler(unsigned int, void (*)(unsigned int, void*, void*), void*) {}

void NetCommBase::UnregisterControlMsgHandler(unsigned int, void (*)(unsigned int, void*, void*)) {}

bool NetCommBase::IsReady()
{
    return true;
}

bool NetCommBase::Init()
{
    if (!eventQueue.semaphore.Initialised() || !eventQueue.mutex.Initialised()) {
        BASE_LOG(LOG_ERROR, "Init event queue failed.");
        return false;
    }
    {
        std::lock_guard<Mutex> lock(eventQueue.mutex);
        eventQueue.capacity = SEND_QUEUE_CAPACITY;
        eventQueue.dropCount = SEND_QUEUE_DROP_COUNT;
    }
    if (!syslogQueue.semaphore.Initialised() || !syslogQueue.mutex.Initialised()) {
        BASE_LOG(LOG_ERROR, "Init syslog queue failed.");
        return false;
    }
    {
        std::lock_guard<Mutex> lock(syslogQueue.mutex);
        syslogQueue.capacity = SEND_QUEUE_CAPACITY;
        syslogQueue.dropCount = SEND_QUEUE_DROP_COUNT;
    }
    OpenSpool();
    return InitTransport();
}

// The spool opens once the queues are sized: before Init nothing may be
// queued, restored items included.
void NetCommBase::OpenSpool()
{
    if (spool.IsOpen() || eventQueue.capacity == 0) {
        return;
    }
    SpoolLoad events;
    SpoolLoad lines;
    if (!spool.Open(eventQueue.spool, syslogQueue.spool, eventQueue.capacity, events, lines)) {
        return;
    }
    Restore(eventQueue, events);
    Restore(syslogQueue, lines);
}

bool NetCommBase::PushEvent(unsigned int eventId, const std::string& message)
{
    std::list<EventItem> node(1);
    node.front().eventId = eventId;
    node.front().message = message;
    return Insert(eventQueue, node, false);
}

bool NetCommBase::PushSyslog(const std::string& line)
{
    std::list<SyslogItem> node(1);
    node.front().line = line;
    return Insert(syslogQueue, node, false);
}

bool NetCommBase::PopEvent(EventItem& out)
{
    std::list<EventItem> held;
    if (!TakeNext(eventQueue, held, EVENT_QUEUE_EMPTY, EVENT_LIST_EMPTY)) {
        return false;
    }
    out = std::move(held.front());
    return true;
}

bool NetCommBase::PopSyslog(std::string& out)
{
    std::list<SyslogItem> held;
    if (!TakeNext(syslogQueue, held, SYSLOG_QUEUE_EMPTY, SYSLOG_LIST_EMPTY)) {
        return false;
    }
    out = std::move(held.front().line);
    return true;
}

// The item stays in its list node from the pop to its end: a retry, or an
// exception from the transport, puts the node back at the head without
// allocating anything.
int NetCommBase::SendEventOnce()
{
    if (!running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_DEBUG, "Sending message thread exit.");
        return -1;
    }
    if (!IsReady()) {
        return 0;
    }
    std::list<EventItem> held;
    if (!TakeNext(eventQueue, held, EVENT_QUEUE_EMPTY, EVENT_LIST_EMPTY)) {
        return 0;
    }
    if (sendLimit != 0) {
        WaitTokenFor(EVENT_SENDER);
    }
    SendResult result = InPass("SendEventThread", SEND_RETRY, [&] { return SendEvent(held.front().message); });
    QueueCounters& counters = eventQueue.counters;
    if (result == SEND_RETRY) {
        counters.retries.fetch_add(1, std::memory_order_relaxed);
        Insert(eventQueue, held, true);
        return 0;
    }
    eventQueue.spool.MarkDone(held.front().spoolSeq);
    if (result == SEND_OK) {
        counters.published.fetch_add(1, std::memory_order_relaxed);
        BASE_LOG(LOG_INFO, "The result of sending the message is [true].[message=%s]", held.front().message.c_str());
    } else {
        (result == SEND_REFUSED ? counters.undeliverable : counters.adapterRefused)
            .fetch_add(1, std::memory_order_relaxed);
        BASE_LOG(LOG_DEBUG, "Send event fails, discard the event.");
    }
    return 0;
}

int NetCommBase::SendSyslogOnce()
{
    if (!running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_DEBUG, "Sending syslog thread exit.");
        return -1;
    }
    if (!IsReady()) {
        return 0;
    }
    std::list<SyslogItem> held;
    if (!TakeNext(syslogQueue, held, SYSLOG_QUEUE_EMPTY, SYSLOG_LIST_EMPTY)) {
        return 0;
    }
    if (sendLimit != 0) {
        WaitTokenFor(SYSLOG_SENDER);
    }
    SendResult result = InPass("SendSyslogThread", SEND_RETRY, [&] { return SendSyslog(held.front().line); });
    QueueCounters& counters = syslogQueue.counters;
    if (result == SEND_RETRY) {
        counters.retries.fetch_add(1, std::memory_order_relaxed);
        Insert(syslogQueue, held, true);
        return 0;
    }
    syslogQueue.spool.MarkDone(held.front().spoolSeq);
    (result == SEND_OK ? counters.published : counters.undeliverable).fetch_add(1, std::memory_order_relaxed);
    BASE_LOG(LOG_INFO, "The result of sending the syslog [%s] is [%s]", held.front().line.c_str(),
             result == SEND_OK ? "true" : "false");
    return 0;
}

int NetCommBase::BucketIncOnce()
{
    if (!running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_DEBUG, "Bucket inc thread exit.");
        return -1;
    }
    if (sendLimit != 0 && tokens.load() < BUCKET_MAX_TOKENS) {
        tokens.fetch_add(1);
        WakeTokenWaiters();
    }
    return 0;
}

uint64_t NetCommBase::TokenGeneration()
{
    std::lock_guard<std::mutex> lock(tokenMutex);
    return tokenGeneration;
}

void NetCommBase::WakeTokenWaiters()
{
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        ++tokenGeneration;
    }
    tokenAdded.notify_all();
}

// Instead of a plain one-second sleep: the same bound, but a token added
// meanwhile ends the nap, so that the sender whose turn it is takes it at
// once. After a stop the wait only naps briefly, as before.
void NetCommBase::NapUntilTokenAdded(uint64_t seenGeneration)
{
    if (stopRequested.load(std::memory_order_acquire)) {
        usleep(STOPPED_TOKEN_POLL_US);
        return;
    }
    std::unique_lock<std::mutex> lock(tokenMutex);
    tokenAdded.wait_for(lock, std::chrono::seconds(1), [&] { return tokenGeneration != seenGeneration; });
}

bool NetCommBase::TryTakeToken()
{
    uint64_t available = tokens.load();
    while (available > 0) {
        if (tokens.compare_exchange_weak(available, available - 1)) {
            return true;
        }
    }
    return false;
}

void NetCommBase::WaitToken()
{
    for (;;) {
        uint64_t generation = TokenGeneration();
        if (!running.load(std::memory_order_acquire) || TryTakeToken()) {
            return;
        }
        NapUntilTokenAdded(generation);
    }
}

// The senders take turns: the one that took the last token lets the other
// have the next while the other waits for one. A sender whose peer does
// not wait (its queue is empty) gets every token.
void NetCommBase::WaitTokenFor(Sender sender)
{
    std::atomic<bool>& waiting = sender == EVENT_SENDER ? eventSenderWaiting : syslogSenderWaiting;
    const std::atomic<bool>& peerWaiting = sender == EVENT_SENDER ? syslogSenderWaiting : eventSenderWaiting;
    waiting.store(true);
    for (;;) {
        uint64_t generation = TokenGeneration();
        if (!running.load(std::memory_order_acquire)) {
            break;
        }
        bool peersTurn = lastServed.load() == sender && peerWaiting.load();
        if (!peersTurn && TryTakeToken()) {
            lastServed.store(sender);
            break;
        }
        NapUntilTokenAdded(generation);
    }
    waiting.store(false);
}

void NetCommBase::CountRepeat()
{
    eventQueue.counters.repeatDropped.fetch_add(1, std::memory_order_relaxed);
}

SendCounters NetCommBase::EventCounters() const
{
    return eventQueue.counters.Read();
}

SendCounters NetCommBase::SyslogCounters() const
{
    return syslogQueue.counters.Read();
}

bool NetCommBase::Start()
{
    if (running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_INFO, "Sending threads are already running.");
        return true;
    }
    OpenSpool();
    // running is set before the first thread is created, so that its first
    // pass cannot read it as cleared; a failed creation clears it again.
    running.store(true, std::memory_order_release);
    sendEventThread = CreateHipsThreadEx(SendEventThreadProc, this, THREAD_PERIOD_US, "SendEventThread");
    if (sendEventThread == 0) {
        running.store(false, std::memory_order_release);
        BASE_LOG(LOG_ERROR, "Start sending message thread failed.");
        return false;
    }
    BASE_LOG(LOG_INFO, "Start sending message thread success.");

    sendSyslogThread = CreateHipsThreadEx(SendSyslogThreadProc, this, THREAD_PERIOD_US, "SendSyslogThread");
    if (sendSyslogThread == 0) {
        StopThreads();
        BASE_LOG(LOG_ERROR, "Start sending syslog thread failed.");
        return false;
    }
    BASE_LOG(LOG_INFO, "Start sending syslog thread success.");

    bucketIncThread = CreateHipsThreadEx(BucketIncThreadProc, this, THREAD_PERIOD_US, "BucketIncThread");
    if (bucketIncThread == 0) {
        StopThreads();
        BASE_LOG(LOG_ERROR, "Start bucket inc thread failed.");
        return false;
    }
    BASE_LOG(LOG_INFO, "Start bucket inc thread success.");

    if (!StartTransport()) {
        StopThreads();
        return false;
    }
    return true;
}

void NetCommBase::StopThreads()
{
    running.store(false, std::memory_order_release);
    WakeTokenWaiters();
    for (uint64_t* handle : {&sendEventThread, &sendSyslogThread, &bucketIncThread}) {
        if (*handle != 0) {
            StopHipsThreadEx(*handle);
            *handle = 0;
        }
    }
}

void NetCommBase::Stop()
{
    stopRequested.store(true, std::memory_order_release);
    StopThreads();
    Clear(eventQueue);
    Clear(syslogQueue);
    spool.Close();
    StopTransport();
}

size_t NetCommBase::EventQueueSize()
{
    return Size(eventQueue);
}

size_t NetCommBase::SyslogQueueSize()
{
    return Size(syslogQueue);
}

namespace {

// The outer boundary of every pass: a null context ends the thread; an
// exception is logged and the thread goes on with its next pass.
int RunPass(void* context, int (NetCommBase::*pass)(), const char* thread)
{
    if (context == nullptr) {
        BASE_LOG(LOG_ERROR, "The parameter is null.");
        return -1;
    }
    NetCommBase* core = static_cast<NetCommBase*>(context);
    return InPass(thread, 0, [core, pass] { return (core->*pass)(); });
}

}  // namespace

int SendEventThreadProc(void* context)
{
    return RunPass(context, &NetCommBase::SendEventOnce, "SendEventThread");
}

int SendSyslogThreadProc(void* context)
{
    return RunPass(context, &NetCommBase::SendSyslogOnce, "SendSyslogThread");
}

int BucketIncThreadProc(void* context)
{
    return RunPass(context, &NetCommBase::BucketIncOnce, "BucketIncThread");
}

}  // namespace BaseComm
}  // namespace Common
