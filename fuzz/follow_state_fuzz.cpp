// The follower's state file parser on any bytes: it refuses with a reason,
// or gives a place that survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/logsource/follow_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    FollowPosition place;
    std::string reason;
    if (!ParseFollowState(text, "", place, reason)) {
        if (reason.empty()) {
            abort();
        }
        return 0;
    }
    FollowPosition again;
    if (!ParseFollowState(FormatFollowState(place), place.path, again, reason) || again.path != place.path ||
        again.device != place.device || again.inode != place.inode || again.offset != place.offset ||
        again.head != place.head || again.modified != place.modified || again.rotating != place.rotating ||
        again.rotatedDevice != place.rotatedDevice || again.rotatedInode != place.rotatedInode ||
        again.rotatedOffset != place.rotatedOffset) {
        abort();
    }
    return 0;
}
