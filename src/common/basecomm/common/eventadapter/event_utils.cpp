/*
 * Reads the "loginTime" text of an event's "eventContent" and turns its UTC form into milliseconds
 * since the epoch, leaving the output as it was on any failure.
 */
#include "common/basecomm/common/eventadapter/event_utils.h"

#include <sys/time.h>

#include <string>

#include "platform/log.h"

#define EVENT_UTILS_LOG(level, ...) \
    ZEDO_LOG("basecomm", "src/common/basecomm/common/eventadapter/event_utils", level, __VA_ARGS__)

void GetLoginTimeMs(const Json::Value& event, uint64_t& milliseconds)
{
    // Only objects may be indexed by name without the JSON library raising.
    const Json::Value& absent = Json::Value::nullSingleton();
    const Json::Value& content = event.isObject() ? event["eventContent"] : absent;
    const Json::Value& loginTime = content.isObject() ? content["loginTime"] : absent;
    if (!loginTime.isString()) {
        EVENT_UTILS_LOG(LOG_ERROR, "Invalid loginTime.[loginTime=%s]", event.toStyledString().c_str());
        return;
    }
    std::string text = loginTime.asString();
    // An empty text is a silent no-op, so the caller's preset 0 stays in place.
    if (text.empty()) {
        return;
    }
    struct timeval value = {0, 0};
    if (!UtilsGetTimevalByUtcTimeString(text, &value)) {
        return;
    }
    // Whole seconds count in full and microseconds are cut to whole milliseconds: tv_sec 2,
    // tv_usec 500999 gives 2500.
    int64_t ms = static_cast<int64_t>(value.tv_sec) * 1000 + static_cast<int64_t>(value.tv_usec) / 1000;
    milliseconds = static_cast<uint64_t>(ms);
}
