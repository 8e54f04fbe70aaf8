// The parser of the many-log state file on any bytes: it refuses with a
// reason and no places, or gives places that format back to the very same
// bytes (every value has one spelling). Inputs that look like a state file
// are also tried with their checksum set right, so that the entry lines are
// reached and not only the checksum test.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/logsource/follow_states.h"

namespace {

constexpr char PREFIX[] = "zedo-follow-states 1 ";
constexpr size_t CRC_DIGITS = 8;

void Check(const std::string& text)
{
    std::vector<FollowPosition> places;
    std::string reason;
    if (!ParseFollowStates(text, places, reason)) {
        if (reason.empty() || !places.empty()) {
            abort();
        }
        return;
    }
    if (FormatFollowStates(places) != text) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    Check(text);
    const size_t prefix = sizeof(PREFIX) - 1;
    const size_t lineEnd = text.find('\n');
    if (text.compare(0, prefix, PREFIX) != 0 || lineEnd == std::string::npos || lineEnd < prefix + CRC_DIGITS) {
        return 0;
    }
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data() + lineEnd + 1),
                            static_cast<uInt>(text.size() - lineEnd - 1));
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < CRC_DIGITS; ++i) {
        text[prefix + i] = digits[(crc >> (4 * (CRC_DIGITS - 1 - i))) & 0xf];
    }
    Check(text);
    return 0;
}
