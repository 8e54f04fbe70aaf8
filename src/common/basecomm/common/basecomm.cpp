#include "common/basecomm/common/basecomm.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/basecomm/common/catch_all.h"
#include "common/basecomm/common/content_digest.h"
#include "common/basecomm/common/eventadapter/openning.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "platform/host_services.h"
#include "platform/log.h"

#define BASECOMM_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/basecomm", level, __VA_ARGS__)

// Process-wide objects, constructed in this order at load and destroyed in
// the reverse order at unload.
namespace Common {
namespace BaseComm {
const std::string KAFKA_TOPIC = "topic_tav_nmlog_os";
}  // namespace BaseComm
}  // namespace Common

namespace {

// The repeat filter's record: the digest of each content let through within
// about the last minute and the second it was let through.
std::map<ContentDigest, time_t> g_eventContentTimes;
Common::BaseComm::Mutex g_eventContentTimesMutex;
Common::BaseComm::NetComm g_netComm;

// Removes the periodic task on unload, before g_netComm goes.
struct BaseCommTaskId {
    uint32_t id = 0;
    ~BaseCommTaskId();
} g_baseCommTaskId;

const char* const BASE_COMM_TASK_NAME = "BaseCommTask";
constexpr int BASE_COMM_TASK_KIND = 1;
constexpr UtilsTaskSchedule BASE_COMM_TASK_SCHEDULE = {30, 60, 0, true};

std::atomic<RepeatFilterClock> g_repeatFilterClock{&time};

// The counters as last reported, so that each report gives the changes.
struct ReportedCounters {
    Common::BaseComm::Mutex mutex;
    Common::BaseComm::SendCounters event;
    Common::BaseComm::SendCounters syslog;
} g_reportedCounters;

// The compact writer of ExtractEventContent, set up once: each call makes
// its own stream writer from it. Not the adapter's WriteCompactJson: that one
// leaves out the comments the reader kept, and here they are part of the
// content, so two events that differ only by a comment are not repeats.
const Json::StreamWriterBuilder g_compactWriterBuilder = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
}();

void RemoveBaseCommTask()
{
    if (g_baseCommTaskId.id != 0) {
        UtilsPauseAndWaitForEnd(g_baseCommTaskId.id);
        UtilsUnregisterTask(g_baseCommTaskId.id);
        g_baseCommTaskId.id = 0;
    }
}

BaseCommTaskId::~BaseCommTaskId()
{
    RemoveBaseCommTask();
}

time_t Now()
{
    return g_repeatFilterClock.load()(nullptr);
}

// Within the window when the distance is at most 60 s, in either direction,
// so that a clock set back expires every record rather than freezing them.
bool WithinRepeatWindow(time_t recorded, time_t now)
{
    time_t distance = now >= recorded ? now - recorded : recorded - now;
    return distance <= EVENT_REPEAT_WINDOW;
}

// The one message of an exception caught where it would leave the library.
void LogCaught(const char* function, const char* reason)
{
    BASECOMM_LOG(LOG_ERROR, "Caught an exception, the call fails.[function=%s, reason=%s]", function, reason);
}

// Runs the body of an exported function (or of the periodic task): an
// exception is logged once and the call gives `failed`.
template <typename Result, typename Call>
Result AtBoundary(const char* function, Result failed, Call&& call)
{
    return Common::BaseComm::CatchAll(failed, call, [function](const char* reason) { LogCaught(function, reason); });
}

unsigned long long Delta(uint64_t now, uint64_t before)
{
    return static_cast<unsigned long long>(now - before);
}

}  // namespace

RepeatFilterClock SetRepeatFilterClock(RepeatFilterClock clock)
{
    return g_repeatFilterClock.exchange(clock != nullptr ? clock : &time);
}

size_t RepeatFilterSize()
{
    std::lock_guard<Common::BaseComm::Mutex> lock(g_eventContentTimesMutex);
    return g_eventContentTimes.size();
}

Common::BaseComm::NetComm& TheNetComm()
{
    return g_netComm;
}

bool ExtractEventContent(const std::string& message, std::string& out)
{
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = ParseJsonText(message, root, errors);
    } catch (const Json::Exception&) {
        parsed = false;  // nesting deeper than the reader's limit
    }
    if (!parsed || !errors.empty() || !root.isObject()) {
        BASECOMM_LOG(LOG_ERROR, "Parse event message [%s] to json failed.", message.c_str());
        return false;
    }
    if (!root.isMember("eventContent")) {
        return false;
    }
    const Json::Value& content = root["eventContent"];
    if (!content.isObject()) {
        return false;
    }
    std::ostringstream stream;
    try {
        std::unique_ptr<Json::StreamWriter> writer(g_compactWriterBuilder.newStreamWriter());
        writer->write(content, &stream);
    } catch (const Json::Exception&) {
        return false;
    }
    out = stream.str();
    return true;
}

int PruneEventContentTimes(void*)
{
    time_t now = Now();
    std::lock_guard<Common::BaseComm::Mutex> lock(g_eventContentTimesMutex);
    for (auto it = g_eventContentTimes.begin(); it != g_eventContentTimes.end();) {
        if (WithinRepeatWindow(it->second, now)) {
            ++it;
        } else {
            it = g_eventContentTimes.erase(it);
        }
    }
    return 0;
}

void ReportSendCounters()
{
    using Common::BaseComm::SendCounters;
    std::lock_guard<Common::BaseComm::Mutex> lock(g_reportedCounters.mutex);
    const SendCounters event = g_netComm.EventCounters();
    const SendCounters syslog = g_netComm.SyslogCounters();
    const SendCounters& e = g_reportedCounters.event;
    const SendCounters& s = g_reportedCounters.syslog;
    if (memcmp(&event, &e, sizeof(event)) == 0 && memcmp(&syslog, &s, sizeof(syslog)) == 0) {
        return;
    }
    BASECOMM_LOG(LOG_INFO,
                 "Send counters changed since the last report.[eventPublished=%llu, eventRetries=%llu, "
                 "eventUndeliverable=%llu, eventAdapterRefused=%llu, eventRepeatDropped=%llu, "
                 "eventOverflowDropped=%llu, syslogPublished=%llu, syslogRetries=%llu, syslogUndeliverable=%llu, "
                 "syslogOverflowDropped=%llu, eventSpooled=%llu, eventRestored=%llu, eventCorruptSkipped=%llu, "
                 "syslogSpooled=%llu, syslogRestored=%llu, syslogCorruptSkipped=%llu]",
                 Delta(event.published, e.published), Delta(event.retries, e.retries),
                 Delta(event.undeliverable, e.undeliverable), Delta(event.adapterRefused, e.adapterRefused),
                 Delta(event.repeatDropped, e.repeatDropped), Delta(event.overflowDropped, e.overflowDropped),
                 Delta(syslog.published, s.published), Delta(syslog.retries, s.retries),
                 Delta(syslog.undeliverable, s.undeliverable), Delta(syslog.overflowDropped, s.overflowDropped),
                 Delta(event.spooled, e.spooled), Delta(event.restored, e.restored),
                 Delta(event.corruptSkipped, e.corruptSkipped), Delta(syslog.spooled, s.spooled),
                 Delta(syslog.restored, s.restored), Delta(syslog.corruptSkipped, s.corruptSkipped));
    g_reportedCounters.event = event;
    g_reportedCounters.syslog = syslog;
}

int RunBaseCommTask(void* argument)
{
    (void)AtBoundary(BASE_COMM_TASK_NAME, false, [argument] {
        PruneEventContentTimes(argument);
        ReportSendCounters();
        return true;
    });
    return 0;
}

namespace {

// Steps 3 and 4 of the minute-limited push: true when the content was let
// through (and is now recorded with `now`), false for a repeat.
bool LetThrough(const std::string& content, time_t now)
{
    const ContentDigest digest = DigestContent(content);
    std::lock_guard<Common::BaseComm::Mutex> lock(g_eventContentTimesMutex);
    auto found = g_eventContentTimes.find(digest);
    if (found == g_eventContentTimes.end()) {
        g_eventContentTimes.emplace(digest, now);
        return true;
    }
    if (WithinRepeatWindow(found->second, now)) {
        return false;
    }
    found->second = now;
    return true;
}

void PushMinuteLimited(unsigned int eventId, const std::string& message)
{
    if (message.empty()) {
        BASECOMM_LOG(LOG_ERROR, "Invalid event [eventId=%lu]", static_cast<unsigned long>(eventId));
        return;
    }
    std::string content;
    if (!ExtractEventContent(message, content)) {
        return;
    }
    if (!LetThrough(content, Now())) {
        g_netComm.CountRepeat();
        return;
    }
    if (!PushEventToSendQueue(eventId, message)) {
        BASECOMM_LOG(LOG_ERROR, "Failed to send limit event [eventId=%u, event=%s].", eventId, message.c_str());
    }
}

// A host that unloads the library, or exits, after BaseCommStart without
// BaseCommStop would leave the sending threads and the periodic task running
// in freed memory. The first start makes this guard: made after every static
// object of the library, it is destroyed before any of them (at dlclose, or
// at exit) and does the stop that was missing.
struct MissingStopGuard {
    ~MissingStopGuard();
};

MissingStopGuard::~MissingStopGuard()
{
    (void)AtBoundary("unload", false, [] {
        if (g_netComm.Running()) {
            BASECOMM_LOG(LOG_ERROR, "Unloaded without BaseCommStop, stopping the library now.");
            g_netComm.Stop();
        }
        RemoveBaseCommTask();
        return true;
    });
}

void GuardAgainstMissingStop()
{
    static MissingStopGuard guard;
    (void)guard;
}

}  // namespace

// Every exported function is a boundary: no exception leaves it. A caught
// one is logged once and the call fails (false, or no effect).
extern "C" {

bool BaseCommInit()
{
    return AtBoundary("BaseCommInit", false, [] {
        bool ok = g_netComm.Init();
        if (!ok) {
            BASECOMM_LOG(LOG_ERROR, "Init net comm failed.");
        }
        return ok;
    });
}

bool BaseCommStart()
{
    return AtBoundary("BaseCommStart", false, [] {
        GuardAgainstMissingStop();
        if (g_netComm.Running()) {
            return g_netComm.Start();  // makes nothing, says so
        }
        const std::string name = BASE_COMM_TASK_NAME;
        RemoveBaseCommTask();
        g_baseCommTaskId.id =
            UtilsRegisterTask(BASE_COMM_TASK_KIND, RunBaseCommTask, nullptr, name, BASE_COMM_TASK_SCHEDULE);
        if (g_baseCommTaskId.id == 0) {
            BASECOMM_LOG(LOG_ERROR, "Set base comm task failed.");
            return false;
        }
        return g_netComm.Start();
    });
}

// The counters are reported once more after the stop, so that what the last
// run of the task did not see is not lost.
void BaseCommStop()
{
    (void)AtBoundary("BaseCommStop", false, [] {
        g_netComm.Stop();
        RemoveBaseCommTask();
        ReportSendCounters();
        return true;
    });
}

bool PushEventToSendQueue(unsigned int eventId, const std::string& message)
{
    if (eventId == 0 || message.empty()) {
        return false;
    }
    return AtBoundary("PushEventToSendQueue", false, [&] { return g_netComm.PushEvent(eventId, message); });
}

void PushMinuteLimitEventToSendQueue(unsigned int eventId, const std::string& message)
{
    (void)AtBoundary("PushMinuteLimitEventToSendQueue", false, [&] {
        PushMinuteLimited(eventId, message);
        return true;
    });
}

bool PushSyslogToSendQueue(const std::string& message)
{
    if (message.empty()) {
        return false;
    }
    return AtBoundary("PushSyslogToSendQueue", false, [&] { return g_netComm.PushSyslog(message); });
}

void SyncHeartBeatStatus() {}

void SendControlMsg(void* first, void* second)
{
    (void)AtBoundary("SendControlMsg", false, [&] {
        g_netComm.SendControlMsg(first, second);
        return true;
    });
}

}  // extern "C"

void RegisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler, void* userData)
{
    if (handler == nullptr) {
        return;
    }
    (void)AtBoundary("RegisterControlMsgHandler", false, [&] {
        g_netComm.RegisterControlMsgHandler(msgType, handler, userData);
        return true;
    });
}

void UnregisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler)
{
    if (handler == nullptr) {
        return;
    }
    (void)AtBoundary("UnregisterControlMsgHandler", false, [&] {
        g_netComm.UnregisterControlMsgHandler(msgType, handler);
        return true;
    });
}
