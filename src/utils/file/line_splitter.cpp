/*
 * Cuts bytes from a ByteSource into lines for a LineSink, using one buffer in which [begin, end)
 * holds bytes read but not yet handed on. Split repeats three steps: hand on whole lines, move the
 * rest to the front, and read more. It stops when the sink fills, or when the source has no data,
 * asks for a later call, or fails. A line longer than pieceSize is handed on in pieces of
 * pieceSize bytes. position grows by every byte consumed, line feeds included.
 */
#include "utils/file/line_splitter.h"

#include <algorithm>
#include <cstring>

#include "utils/securec/securec.h"

// After TakeLines, at most pieceSize bytes stay unconsumed, so this minimum size always leaves
// room to read. A read of zero bytes would look like the end of the data.
LineSplitter::LineSplitter(size_t blockSize, size_t pieceSize)
    : block(std::max(blockSize, 2 * (pieceSize + 1))), pieceSize(pieceSize)
{
}

LineSplitter::~LineSplitter()
{
    (void)memset_s(block.data(), block.size(), 0, used);
}

LineSplitter::Stop LineSplitter::Split(ByteSource& source, LineSink& sink, bool finalRest, int64_t& position)
{
    for (;;) {
        if (!TakeLines(sink, position)) {
            return Stop::FULL;
        }
        Compact();
        ssize_t got = source.Read(block.data() + end, block.size() - end);
        if (got > 0) {
            end += static_cast<size_t>(got);
            used = std::max(used, end);
            continue;
        }
        if (got == ByteSource::LATER) {
            return Stop::LATER;
        }
        // Only with finalRest is the last partial line handed on, without a line feed. Otherwise
        // it stays in the buffer.
        if (finalRest && end > begin) {
            size_t rest = end - begin;
            if (sink.Full(rest)) {
                return Stop::FULL;
            }
            sink.Add(block.data() + begin, rest);
            begin = end;
            position += static_cast<int64_t>(rest);
        }
        return got == 0 ? Stop::DRY : Stop::FAILED;
    }
}

// False when the sink filled up.
bool LineSplitter::TakeLines(LineSink& sink, int64_t& position)
{
    while (begin < end) {
        const char* start = block.data() + begin;
        size_t available = end - begin;
        // The search covers pieceSize + 1 bytes so that a line feed right after a full piece ends
        // the line. With pieceSize 4, "abcd\n" gives the line "abcd", while "abcdef\n" gives
        // "abcd" and then "ef".
        const void* found = memchr(start, '\n', std::min(available, pieceSize + 1));
        size_t length;
        size_t taken;
        if (found != nullptr) {
            length = static_cast<size_t>(static_cast<const char*>(found) - start);
            taken = length + 1;
        } else if (available > pieceSize) {
            length = pieceSize;  // a piece of a longer line
            taken = length;
        } else {
            return true;  // a partial line: wait for more bytes
        }
        // When the sink is full, begin is left unchanged, so the next call starts again at this
        // same line.
        if (sink.Full(length)) {
            return false;
        }
        sink.Add(start, length);
        begin += taken;
        position += static_cast<int64_t>(taken);
    }
    return true;
}

void LineSplitter::Compact()
{
    if (begin == 0) {
        return;
    }
    size_t rest = end - begin;
    if (rest > 0) {
        (void)memmove_s(block.data(), block.size(), block.data() + begin, rest);
    }
    begin = 0;
    end = rest;
}
