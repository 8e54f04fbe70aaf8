#include "common/basecomm/common/net_comm_base.h"

#include <unistd.h>

#include <mutex>

#include "platform/log.h"

#define BASE_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/net_comm_base", level, __VA_ARGS__)

namespace Common {
namespace BaseComm {

namespace {

// After a stop the token wait no longer sleeps a whole second; it naps this
// long between checks so that a restarted sender does not spin on a core.
constexpr useconds_t STOPPED_TOKEN_POLL_US = 1000;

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

// Makes room in a full queue: false when it is full and may drop nothing.
// Called with the queue's mutex held.
template <typename Item>
bool MakeRoom(SendQueue<Item>& queue)
{
    if (queue.items.size() < queue.capacity) {
        return true;
    }
    if (queue.dropCount == 0) {
        return false;
    }
    for (uint64_t dropped = 0; dropped < queue.dropCount && !queue.items.empty(); ++dropped) {
        queue.items.pop_front();
    }
    return true;
}

// Puts an item whose send is to be retried back at the head.
template <typename Item>
void PushFront(SendQueue<Item>& queue, Item&& item)
{
    std::lock_guard<Mutex> lock(queue.mutex);
    if (!MakeRoom(queue)) {
        return;
    }
    queue.items.push_front(std::move(item));
    HintItemWaiting(queue);
}

template <typename Item>
void Clear(SendQueue<Item>& queue)
{
    std::lock_guard<Mutex> lock(queue.mutex);
    queue.items.clear();
}

template <typename Item>
size_t Size(SendQueue<Item>& queue)
{
    std::lock_guard<Mutex> lock(queue.mutex);
    return queue.items.size();
}

}  // namespace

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
      sendSyslogThread(0)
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
    return InitTransport();
}

bool NetCommBase::PushEvent(unsigned int eventId, const std::string& message)
{
    EventItem item;
    item.eventId = eventId;
    item.message = message;
    std::lock_guard<Mutex> lock(eventQueue.mutex);
    if (!MakeRoom(eventQueue)) {
        return false;
    }
    eventQueue.items.push_back(std::move(item));
    HintItemWaiting(eventQueue);
    return true;
}

bool NetCommBase::PushSyslog(const std::string& line)
{
    std::lock_guard<Mutex> lock(syslogQueue.mutex);
    if (!MakeRoom(syslogQueue)) {
        return false;
    }
    syslogQueue.items.push_back(line);
    HintItemWaiting(syslogQueue);
    return true;
}

bool NetCommBase::PopEvent(EventItem& out)
{
    if (sem_trywait(eventQueue.semaphore.Get()) != 0) {
        BASE_LOG(LOG_DEBUG, "There has not message in queue, waiting...");
        return false;
    }
    {
        std::lock_guard<Mutex> lock(eventQueue.mutex);
        if (!eventQueue.items.empty()) {
            out = std::move(eventQueue.items.front());
            eventQueue.items.pop_front();
            return true;
        }
    }
    BASE_LOG(LOG_DEBUG, "Message queue pop failed.");
    return false;
}

bool NetCommBase::PopSyslog(std::string& out)
{
    if (sem_trywait(syslogQueue.semaphore.Get()) != 0) {
        BASE_LOG(LOG_DEBUG, "There has not syslog in queue, waiting...");
        return false;
    }
    {
        std::lock_guard<Mutex> lock(syslogQueue.mutex);
        if (!syslogQueue.items.empty()) {
            out = std::move(syslogQueue.items.front());
            syslogQueue.items.pop_front();
            return true;
        }
    }
    BASE_LOG(LOG_DEBUG, "There has no syslog in queue, waiting...");
    return false;
}

int NetCommBase::SendEventOnce()
{
    if (!running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_DEBUG, "Sending message thread exit.");
        return -1;
    }
    if (!IsReady()) {
        return 0;
    }
    EventItem item;
    if (!PopEvent(item)) {
        return 0;
    }
    if (sendLimit != 0) {
        WaitToken();
    }
    SendResult result = SendEvent(item.message);
    if (result == SEND_RETRY) {
        PushFront(eventQueue, std::move(item));
    } else if (result == SEND_OK) {
        BASE_LOG(LOG_INFO, "The result of sending the message is [true].[message=%s]", item.message.c_str());
    } else {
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
    std::string line;
    if (!PopSyslog(line)) {
        return 0;
    }
    if (sendLimit != 0) {
        WaitToken();
    }
    SendResult result = SendSyslog(line);
    if (result == SEND_RETRY) {
        PushFront(syslogQueue, std::move(line));
    } else {
        BASE_LOG(LOG_INFO, "The result of sending the syslog [%s] is [%s]", line.c_str(),
                 result == SEND_OK ? "true" : "false");
    }
    return 0;
}

int NetCommBase::BucketIncOnce()
{
    if (!running.load(std::memory_order_acquire)) {
        BASE_LOG(LOG_DEBUG, "Bucket inc thread exit.");
        return -1;
    }
    if (sendLimit != 0 && tokens.load() <= 1) {
        tokens.fetch_add(1);
    }
    return 0;
}

void NetCommBase::WaitToken()
{
    for (;;) {
        if (!running.load(std::memory_order_acquire)) {
            return;
        }
        uint64_t available = tokens.load();
        while (available > 0) {
            if (tokens.compare_exchange_weak(available, available - 1)) {
                return;
            }
        }
        if (!stopRequested.load(std::memory_order_acquire)) {
            sleep(1);
        } else {
            usleep(STOPPED_TOKEN_POLL_US);
        }
    }
}

bool NetCommBase::Start()
{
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

int SendEventThreadProc(void* context)
{
    if (context == nullptr) {
        BASE_LOG(LOG_ERROR, "The parameter is null.");
        return -1;
    }
    return static_cast<NetCommBase*>(context)->SendEventOnce();
}

int SendSyslogThreadProc(void* context)
{
    if (context == nullptr) {
        BASE_LOG(LOG_ERROR, "The parameter is null.");
        return -1;
    }
    return static_cast<NetCommBase*>(context)->SendSyslogOnce();
}

int BucketIncThreadProc(void* context)
{
    if (context == nullptr) {
        BASE_LOG(LOG_ERROR, "The parameter is null.");
        return -1;
    }
    return static_cast<NetCommBase*>(context)->BucketIncOnce();
}

}  // namespace BaseComm
}  // namespace Common
