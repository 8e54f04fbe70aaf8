// The event adapter: turns a pushed event (the agent's internal JSON) into
// the outgoing envelope text.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_OPENNING_H
#define ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_OPENNING_H

#include <string>

// True with the envelope text in converted; false when the event is refused
// (converted untouched). Called from one thread at a time.
bool ConvertEventMessage(const std::string& message, std::string& converted);

#endif
