#include "utils/logsource/gzip_stream.h"

#include <algorithm>
#include <climits>

#include "utils/securec/securec.h"

namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // gzip wrapper only
constexpr unsigned char GZIP_MAGIC_FIRST = 0x1f;
constexpr size_t SKIP_SCRATCH_SIZE = 4096;

}  // namespace

GzipStream::GzipStream(ByteSource& compressed) : input(compressed), block(GZIP_INPUT_SIZE)
{
    (void)memset_s(&stream, sizeof(stream), 0, sizeof(stream));
    ready = inflateInit2(&stream, GZIP_WINDOW_BITS) == Z_OK;
}

GzipStream::~GzipStream()
{
    if (ready) {
        (void)inflateEnd(&stream);
    }
    (void)memset_s(block.data(), block.size(), 0, block.size());
}

bool GzipStream::Rewind()
{
    if (!ready || !input.Rewind() || inflateReset(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = nullptr;
    stream.avail_in = 0;
    ended = false;
    failed = false;
    inputEnded = false;
    return true;
}

ssize_t GzipStream::Read(char* out, size_t size)
{
    if (!ready) {
        failed = true;
    }
    if (failed) {
        return FAILED;
    }
    if (ended || size == 0) {
        return 0;
    }
    if (budget == 0) {
        return LATER;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, budget));
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT_MAX));
    uInt asked = stream.avail_out;
    while (stream.avail_out == asked && !ended && !failed) {
        Step();
    }
    size_t produced = asked - stream.avail_out;
    budget -= produced;
    if (produced > 0) {
        return static_cast<ssize_t>(produced);
    }
    return failed ? FAILED : 0;
}

ssize_t GzipStream::Skip(uint64_t& count)
{
    char scratch[SKIP_SCRATCH_SIZE];
    ssize_t got = 0;
    while (count > 0) {
        got = Read(scratch, static_cast<size_t>(std::min<uint64_t>(count, sizeof(scratch))));
        if (got <= 0) {
            break;
        }
        count -= static_cast<uint64_t>(got);
    }
    (void)memset_s(scratch, sizeof(scratch), 0, sizeof(scratch));
    return got < 0 ? got : 0;
}

// One inflate call, refilling the input first when it is used up. At the
// end of the input inflate is still called: it may hold output decoded from
// what came before (a long match given out through a small read), which a
// cut stream hands on before it fails.
void GzipStream::Step()
{
    if (stream.avail_in == 0 && !inputEnded && !ReadInput()) {
        inputEnded = true;
    }
    int result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
        NextMember();
    } else if (result == Z_BUF_ERROR && stream.avail_in == 0) {
        failed = inputEnded;  // no progress: a member still open at the end was cut short
    } else if (result != Z_OK) {
        failed = true;  // corrupt data, or no progress with input left
    }
}

// The next block of compressed input; false at the end of the input (or on
// a read error).
bool GzipStream::ReadInput()
{
    ssize_t got = input.Read(reinterpret_cast<char*>(block.data()), block.size());
    if (got <= 0) {
        return false;
    }
    stream.next_in = block.data();
    stream.avail_in = static_cast<uInt>(got);
    return true;
}

void GzipStream::NextMember()
{
    if (stream.avail_in == 0 && !ReadInput()) {
        ended = true;
        return;
    }
    if (stream.next_in[0] != GZIP_MAGIC_FIRST || inflateReset(&stream) != Z_OK) {
        ended = true;
    }
}
