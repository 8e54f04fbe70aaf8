// The transport-independent half of the communication core: two bounded
// queues (events and syslog lines), one sending thread per queue, a token
// bucket shared by both senders, and the start and stop sequence. A derived
// class supplies the transport through the virtual operations.
//
// Thread-safety: pushes may come from any thread; each takes only its
// queue's mutex. Init, Start and Stop are called from one controlling thread,
// one at a time. No lock is held while the transport runs. While both
// senders wait for a token they take turns; a sender whose peer does not
// wait gets every token.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_NET_COMM_BASE_H
#define ZEDO_COMMON_BASECOMM_COMMON_NET_COMM_BASE_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "common/basecomm/common/spool.h"

namespace Common {
namespace BaseComm {

constexpr uint64_t SEND_QUEUE_CAPACITY = 2000;
constexpr uint64_t SEND_QUEUE_DROP_COUNT = 400;
constexpr uint32_t SEND_LIMIT_DEFAULT = 10;
constexpr uint64_t BUCKET_MAX_TOKENS = 2;
constexpr int THREAD_PERIOD_US = 1000000;

// A pthread mutex (default attributes) and the result of its initialisation;
// destroyed only when that succeeded. Usable with std::lock_guard.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool Initialised() const { return initResult == 0; }
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
    int initResult;
};

// An unnamed, process-private POSIX semaphore with initial count 0. It is
// never waited on: its count only hints that items may be waiting.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool Initialised() const { return initialised; }
    sem_t* Get() { return &semaphore; }

private:
    sem_t semaphore;
    bool initialised;
};

// An item of the event queue: the id travels with the text and back into the
// queue on a retry; the transport sees only the text.
// spoolSeq is the item's number in the spool, 0 when it is not spooled.
struct EventItem {
    uint32_t eventId = 0;
    std::string message;
    uint64_t spoolSeq = 0;
};

// An item of the syslog queue: the line as pushed.
struct SyslogItem {
    std::string line;
    uint64_t spoolSeq = 0;
};

// SEND_DISCARD: the item cannot be sent (an event the adapter refuses);
// SEND_REFUSED: the transport refused it for good (too large, invalid), so
// retrying could never succeed. Both drop the item; they are counted apart.
enum SendResult { SEND_OK = 0, SEND_DISCARD = 1, SEND_RETRY = 2, SEND_REFUSED = 3 };

// What happened to the items of one queue. Repeats and adapter refusals
// concern events only.
struct SendCounters {
    uint64_t overflowDropped = 0;  // dropped, oldest first, from a full queue
    uint64_t repeatDropped = 0;    // minute-limited events dropped as repeats
    uint64_t adapterRefused = 0;   // events the adapter could not convert
    uint64_t undeliverable = 0;    // refused for good by the transport
    uint64_t retries = 0;          // sends that failed and went back to the head
    uint64_t published = 0;        // sends that succeeded
    uint64_t spooled = 0;          // items written to the spool
    uint64_t restored = 0;         // items loaded back from the spool
    uint64_t corruptSkipped = 0;   // corrupt spool records skipped at a load
};

// The live counters of a queue: each is changed with one relaxed atomic
// add, so readers see every count but no snapshot across counters.
struct QueueCounters {
    std::atomic<uint64_t> overflowDropped{0};
    std::atomic<uint64_t> repeatDropped{0};
    std::atomic<uint64_t> adapterRefused{0};
    std::atomic<uint64_t> undeliverable{0};
    std::atomic<uint64_t> retries{0};
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> spooled{0};
    std::atomic<uint64_t> restored{0};
    std::atomic<uint64_t> corruptSkipped{0};

    SendCounters Read() const;
};

// A bounded queue; head = oldest. Capacity and drop count are 0 until the
// owner sizes it, so every push is refused before that. A push (or a retry)
// into a full queue first drops the dropCount oldest items and logs one
// error line for them: "Send queue is full, drop the oldest items.[queue=
// event|syslog, dropped=N]". With a spool, the queue's file holds a copy
// of every item that is queued or in a sender's hands.
template <typename Item>
struct SendQueue {
    std::list<Item> items;
    uint64_t capacity = 0;
    uint64_t dropCount = 0;
    Semaphore semaphore;
    Mutex mutex;
    QueueCounters counters;
    QueueSpool spool;
};

class NetCommBase {
public:
    NetCommBase();
    virtual ~NetCommBase();
    NetCommBase(const NetCommBase&) = delete;
    NetCommBase& operator=(const NetCommBase&) = delete;

    virtual void SendControlMsg(void* first, void* second) = 0;
    virtual void RegisterControlMsgHandler(unsigned int msgType, void (*handler)(unsigned int, void*, void*),
                                           void* userData);
    virtual void UnregisterControlMsgHandler(unsigned int msgType, void (*handler)(unsigned int, void*, void*));
    virtual bool InitTransport() = 0;
    virtual bool StartTransport() = 0;
    virtual void StopTransport() = 0;
    virtual SendResult SendEvent(const std::string& message) = 0;
    virtual SendResult SendSyslog(const std::string& line) = 0;
    virtual bool IsReady();

    // Sizes both queues (2000 items, 400 dropped on overflow), opens the
    // spool when the host asks for one (see spool.h) and loads what it
    // holds ahead of anything queued, then InitTransport(). False when a
    // queue's sync objects failed.
    bool Init();
    // Opens the spool (when it is not open), creates the three threads,
    // then StartTransport(); on any failure the threads made so far are
    // stopped and the result is false. While the threads run, a further
    // Start makes nothing and returns true.
    bool Start();
    // Stops the threads, empties both queues, StopTransport(). What is
    // queued is discarded, or, with a spool, kept there for the next start.
    void Stop();
    void StopThreads();

    bool PushEvent(unsigned int eventId, const std::string& message);
    bool PushSyslog(const std::string& line);
    bool PopEvent(EventItem& out);
    bool PopSyslog(std::string& out);

    // One pass of each thread: 0 to be called again, -1 to end the thread.
    int SendEventOnce();
    int SendSyslogOnce();
    int BucketIncOnce();
    // Counts a minute-limited event dropped as a repeat.
    void CountRepeat();
    SendCounters EventCounters() const;
    SendCounters SyslogCounters() const;

    // Read-only views for tests and benchmarks.
    size_t EventQueueSize();
    size_t SyslogQueueSize();
    uint64_t Tokens() const { return tokens.load(); }
    bool Running() const { return running.load(std::memory_order_acquire); }
    // Whether each sender waits for a token now (the turns apply only
    // while both wait).
    bool EventSenderWaiting() const { return eventSenderWaiting.load(); }
    bool SyslogSenderWaiting() const { return syslogSenderWaiting.load(); }
    bool SpoolOpen() const { return spool.IsOpen(); }
    QueueSpool& EventSpool() { return eventQueue.spool; }
    QueueSpool& SyslogSpool() { return syslogQueue.spool; }

protected:
    // Waits for a send token and takes it; returns without one once the
    // threads are told to stop. The senders use WaitTokenFor.
    void WaitToken();

private:
    // The two senders; the bucket serves them in turn while both wait.
    enum Sender { NO_SENDER = 0, EVENT_SENDER = 1, SYSLOG_SENDER = 2 };

    void WaitTokenFor(Sender sender);
    void OpenSpool();
    bool TryTakeToken();
    uint64_t TokenGeneration();
    void NapUntilTokenAdded(uint64_t seenGeneration);
    void WakeTokenWaiters();

    std::atomic<bool> running;
    uint64_t sendEventThread;
    SendQueue<EventItem> eventQueue;
    uint32_t sendLimit;
    std::atomic<bool> stopRequested;
    uint64_t bucketIncThread;
    std::atomic<uint64_t> tokens;
    SendQueue<SyslogItem> syslogQueue;
    uint64_t sendSyslogThread;
    // Which sender took the last token, and which wait for one now.
    std::atomic<int> lastServed;
    std::atomic<bool> eventSenderWaiting;
    std::atomic<bool> syslogSenderWaiting;
    // Wakes the token waits when the bucket gains a token or the threads are
    // told to stop; a wait still checks at least once a second.
    std::mutex tokenMutex;
    std::condition_variable tokenAdded;
    uint64_t tokenGeneration;
    Spool spool;
};

// Thread bodies handed to the host's thread runner; the context is the
// NetCommBase. A null context logs "The parameter is null." and ends the
// thread. No exception leaves them: one is logged and the pass returns 0,
// the item it held back at the head of its queue.
int SendEventThreadProc(void* context);
int SendSyslogThreadProc(void* context);
int BucketIncThreadProc(void* context);

}  // namespace BaseComm
}  // namespace Common

#endif
