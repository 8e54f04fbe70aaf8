// Helpers of the event converters that read "eventContent" members.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_EVENT_UTILS_H
#define ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_EVENT_UTILS_H

#include <json/json.h>

#include <cstdint>

// The "loginTime" text of "eventContent" as milliseconds since the epoch.
// milliseconds is written only when they can be computed; callers set it to
// 0 first. A missing or non-text "loginTime" is logged at error level; an
// empty or unaccepted text is not. Throws nothing.
void GetLoginTimeMs(const Json::Value& event, uint64_t& milliseconds);

#endif
