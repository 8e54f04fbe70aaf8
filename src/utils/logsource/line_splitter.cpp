/*
 * Cuts the bytes of a ByteSource into lines for a LineSink, using one fixed block. The bytes
 * between begin and end have been read but not yet handed on, and used marks the furthest end ever
 * reached, so the destructor zeroes only bytes that held data. Split alternates TakeLines and Fill
 * until the sink is full or the source gives nothing more. TakeLines first tries TakeRun, which
 * hands on many whole lines in one AddRun call, and then goes one line at a time. Lines longer
 * than pieceSize go out in pieces, and position grows by every byte consumed, line feeds included.
 */
#include "utils/logsource/line_splitter.h"

#include <algorithm>
#include <cstring>

#include "utils/securec/securec.h"

// A kept partial line is at most pieceSize bytes, so after Compact there is always room to read
// more. With pieceSize 100, the block is at least 202 bytes.
LineSplitter::LineSplitter(size_t blockSize, size_t pieceSize)
    : block(std::max(blockSize, 2 * (pieceSize + 1))), pieceSize(pieceSize)
{
}

LineSplitter::~LineSplitter()
{
    (void)memset_s(block.data(), block.size(), 0, used);
}

// Reads more behind the bytes kept: what the source gave.
ssize_t LineSplitter::Fill(ByteSource& source)
{
    // Moving the kept bytes to the front lets the read use all the space behind them.
    Compact();
    ssize_t got = source.Read(block.data() + end, block.size() - end);
    if (got > 0) {
        end += static_cast<size_t>(got);
        used = std::max(used, end);
    }
    return got;
}

LineSplitter::Stop LineSplitter::Split(ByteSource& source, LineSink& sink, bool finalRest, int64_t& position)
{
    for (;;) {
        // Once the sink is full, Split stops before reading anything more.
        if (!TakeLines(sink, position)) {
            return Stop::FULL;
        }
        ssize_t got = Fill(source);
        if (got > 0) {
            continue;
        }
        if (got == ByteSource::LATER) {
            return Stop::LATER;
        }
        // The source ended or failed. An unterminated rest, at most pieceSize bytes because longer
        // text already went out in pieces, is handed on as a last line only when finalRest asks
        // for it.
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

// Drops bytes up to and including the next line feed, adding them to dropped and position. bound
// is checked only after the kept bytes are used up, so one call can drop more than bound by up to
// one block.
bool LineSplitter::DropToLineFeed(ByteSource& source, bool finalRest, uint64_t bound, int64_t& position,
                                  uint64_t& dropped, Stop& stop)
{
    uint64_t thisCall = 0;
    for (;;) {
        if (begin < end) {
            const char* start = block.data() + begin;
            size_t available = end - begin;
            const char* found = static_cast<const char*>(memchr(start, '\n', available));
            size_t taken = found != nullptr ? static_cast<size_t>(found - start) + 1 : available;
            begin += taken;
            position += static_cast<int64_t>(taken);
            dropped += taken;
            thisCall += taken;
            if (found != nullptr) {
                return true;
            }
        }
        if (thisCall >= bound) {
            stop = Stop::FULL;
            return false;
        }
        ssize_t got = Fill(source);
        if (got > 0) {
            continue;
        }
        // The source ended inside the line being dropped, and finalRest counts that as the line's
        // end.
        if (got == 0 && finalRest) {
            return true;  // the line ended with the source
        }
        stop = got == 0 ? Stop::DRY : got == ByteSource::LATER ? Stop::LATER : Stop::FAILED;
        return false;
    }
}

// Hands on up to lines lines, each without its line feed. The last one may end at stop with no
// line feed.
void LineSink::AddRun(const char* text, size_t length, size_t lines)
{
    const char* const stop = text + length;
    for (; lines > 0 && text < stop; --lines) {
        const char* lineEnd = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(stop - text)));
        if (lineEnd == nullptr) {
            lineEnd = stop;
        }
        Add(text, static_cast<size_t>(lineEnd - text));
        text = lineEnd + 1;
    }
}

// The whole lines at the front that fit in the sink's room, handed on as
// one run: no call per line. False when the sink takes no runs.
bool LineSplitter::TakeRun(LineSink& sink, int64_t& position)
{
    size_t roomLines = 0;
    size_t roomBytes = 0;
    sink.Room(roomLines, roomBytes);
    const char* const start = block.data() + begin;
    const char* const stop = block.data() + end;
    const char* next = start;
    size_t lines = 0;
    size_t textBytes = 0;
    while (lines < roomLines && next < stop) {
        // A line feed beyond pieceSize+1 bytes means the line is longer than pieceSize, so it is
        // left for TakeLines to cut into pieces.
        size_t window = std::min(static_cast<size_t>(stop - next), pieceSize + 1);
        const char* found = static_cast<const char*>(memchr(next, '\n', window));
        if (found == nullptr) {
            break;  // a piece of a long line, or a partial line: one at a time
        }
        size_t length = static_cast<size_t>(found - next);
        // Room counts text bytes without line feeds. With roomBytes 10 and lines of 4 and 7 bytes,
        // the first is taken (textBytes 4) and the second stops the run, since 7 > 6.
        if (length > roomBytes - textBytes) {
            break;
        }
        textBytes += length;
        ++lines;
        next = found + 1;
    }
    if (lines > 0) {
        size_t taken = static_cast<size_t>(next - start);
        sink.AddRun(start, taken, lines);
        begin += taken;
        position += static_cast<int64_t>(taken);
    }
    // When the sink reports no room for lines, TakeLines stops asking for runs for the rest of its
    // call.
    return roomLines > 0;
}

// False when the sink filled up.
bool LineSplitter::TakeLines(LineSink& sink, int64_t& position)
{
    bool runs = true;
    while (begin < end) {
        if (runs) {
            runs = TakeRun(sink, position);
            if (begin == end) {
                break;
            }
        }
        const char* start = block.data() + begin;
        size_t available = end - begin;
        const void* found = memchr(start, '\n', std::min(available, pieceSize + 1));
        size_t length;
        size_t taken;
        if (found != nullptr) {
            length = static_cast<size_t>(static_cast<const char*>(found) - start);
            taken = length + 1;
        } else if (available > pieceSize) {
            // taken equals length, so no byte is skipped, and the next piece starts right after
            // this one.
            length = pieceSize;  // a piece of a longer line
            taken = length;
        } else {
            // The partial line is at most pieceSize bytes; it stays until Fill brings its line
            // feed or the source ends.
            return true;  // a partial line: wait for more bytes
        }
        // Checked before Add, so a full sink leaves the line unconsumed for the next call.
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
    // The kept bytes can overlap their new place, which is why memmove is used here.
    if (rest > 0) {
        (void)memmove_s(block.data(), block.size(), block.data() + begin, rest);
    }
    begin = 0;
    end = rest;
}
