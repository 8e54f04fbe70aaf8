#include "common/basecomm/common/eventadapter/openning.h"

// Placeholder until the converters land: every event is refused.
bool ConvertEventMessage(const std::string&, std::string&)
{
    return false;
}
