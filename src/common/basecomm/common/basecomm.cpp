#include "common/basecomm/common/basecomm.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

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

std::map<std::string, time_t> g_eventContentTimes;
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

namespace {

// The builders of the reader (default settings) and of the compact writer,
// made once per thread: setting a builder up costs more than parsing a
// typical event. Each call still gets a fresh reader and writer from them.
struct ContentCodec {
    Json::CharReaderBuilder readerBuilder;
    Json::StreamWriterBuilder writerBuilder;

    ContentCodec() { writerBuilder["indentation"] = ""; }
};

ContentCodec* ThreadCodec()
{
    try {
        thread_local ContentCodec codec;
        return &codec;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

bool ExtractEventContent(const std::string& message, std::string& out)
{
    ContentCodec* codec = ThreadCodec();
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        if (codec != nullptr) {
            std::unique_ptr<Json::CharReader> reader(codec->readerBuilder.newCharReader());
            parsed = reader->parse(message.data(), message.data() + message.size(), &root, &errors);
        }
    } catch (...) {
        parsed = false;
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
        std::unique_ptr<Json::StreamWriter> writer(codec->writerBuilder.newStreamWriter());
        writer->write(content, &stream);
    } catch (...) {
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

extern "C" {

bool BaseCommInit()
{
    bool ok = g_netComm.Init();
    if (!ok) {
        BASECOMM_LOG(LOG_ERROR, "Init net comm failed.");
    }
    return ok;
}

bool BaseCommStart()
{
    const std::string name = BASE_COMM_TASK_NAME;
    RemoveBaseCommTask();
    g_baseCommTaskId.id =
        UtilsRegisterTask(BASE_COMM_TASK_KIND, PruneEventContentTimes, nullptr, name, BASE_COMM_TASK_SCHEDULE);
    if (g_baseCommTaskId.id == 0) {
        BASECOMM_LOG(LOG_ERROR, "Set base comm task failed.");
        return false;
    }
    return g_netComm.Start();
}

void BaseCommStop()
{
    g_netComm.Stop();
    RemoveBaseCommTask();
}

bool PushEventToSendQueue(unsigned int eventId, const std::string& message)
{
    if (eventId == 0 || message.empty()) {
        return false;
    }
    return g_netComm.PushEvent(eventId, message);
}

void PushMinuteLimitEventToSendQueue(unsigned int eventId, const std::string& message)
{
    if (message.empty()) {
        BASECOMM_LOG(LOG_ERROR, "Invalid event [eventId=%lu]", static_cast<unsigned long>(eventId));
        return;
    }
    std::string content;
    if (!ExtractEventContent(message, content)) {
        return;
    }
    time_t now = Now();
    {
        std::lock_guard<Common::BaseComm::Mutex> lock(g_eventContentTimesMutex);
        auto found = g_eventContentTimes.find(content);
        if (found != g_eventContentTimes.end()) {
            if (WithinRepeatWindow(found->second, now)) {
                return;
            }
            found->second = now;
        } else {
            g_eventContentTimes.emplace(std::move(content), now);
        }
    }
    if (!PushEventToSendQueue(eventId, message)) {
        BASECOMM_LOG(LOG_ERROR, "Failed to send limit event [eventId=%u, event=%s].", eventId, message.c_str());
    }
}

bool PushSyslogToSendQueue(const std::string& message)
{
    if (message.empty()) {
        return false;
    }
    return g_netComm.PushSyslog(message);
}

void SyncHeartBeatStatus() {}

void SendControlMsg(void* first, void* second)
{
    g_netComm.SendControlMsg(first, second);
}

}  // extern "C"

void RegisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler, void* userData)
{
    if (handler == nullptr) {
        return;
    }
    g_netComm.RegisterControlMsgHandler(msgType, handler, userData);
}

void UnregisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler)
{
    if (handler == nullptr) {
        return;
    }
    g_netComm.UnregisterControlMsgHandler(msgType, handler);
}
