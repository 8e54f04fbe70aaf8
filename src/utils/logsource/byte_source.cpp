/*
 * Reads for the two plain byte sources; each one advances its own place by exactly what it handed
 * out.
 */
#include "utils/logsource/byte_source.h"

#include <algorithm>

#include "utils/safeio/posix_io.h"
#include "utils/securec/securec.h"

ssize_t FileSource::Read(char* out, size_t size)
{
    ssize_t got = PreadRetry(fd, out, size, static_cast<off_t>(position));
    if (got < 0) {
        return FAILED;
    }
    position += static_cast<uint64_t>(got);
    return got;
}

ssize_t MemorySource::Read(char* out, size_t room)
{
    // Example: with size 10, at 8, room 4 and chunk 0, take is 2, and the next call returns 0, the
    // end.
    size_t take = std::min(room, size - at);
    if (chunk > 0) {
        take = std::min(take, chunk);
    }
    if (take > 0) {
        (void)memcpy_s(out, room, data + at, take);
        at += take;
    }
    return static_cast<ssize_t>(take);
}
