// Splits a byte stream into lines at line feeds, in memory, through one
// block, handing each line to a sink.
//
// Input: any ByteSource, read in blocks of at most the block size. Lines
// keep every byte but the line feed, zero bytes and carriage returns
// included. A line longer than pieceSize bytes is handed on in pieces of
// pieceSize bytes, the last piece holding the rest (and its line feed).
//
// Bounds per call: Split hands on lines until the sink says it is full
// (LineSink::Full) or the source has nothing more (its end, its LATER, or
// its failure). Bytes after the last whole line stay in the block for the
// next Split with the same or a following source (a partial last line
// waits for its line feed), unless finalRest says the source grows no more:
// then they form a last line.
//
// Ownership: the splitter owns its block (wiped when it ends), and borrows
// the source and the sink for one call. The text a sink receives lives only
// until the sink returns: copy it there.
//
// Threads: not thread-safe. A splitter, with the source and the sink it is
// given, is used by one thread at a time (Split, Held and Discard change or
// read its block without a lock); splitters share nothing, so each thread
// may run its own.
//
// A corrupt or cut source: whole lines read before the fault are handed on,
// then Split returns FAILED; with finalRest the bytes after the last line
// feed are handed on first as a last line.
//
// position advances by the bytes a line took from the stream (its line feed
// included), only once the sink has taken it, so an exception from the sink
// (no memory) leaves position before the line that was not taken.
//
// Runs: a sink that says it has room (LineSink::Room) is handed the whole
// lines that fit as one run of text as it lies in the stream, line feeds
// included, instead of line by line; the lines, their order and every
// bound are the same either way.
#ifndef ZEDO_UTILS_LOGSOURCE_LINE_SPLITTER_H
#define ZEDO_UTILS_LOGSOURCE_LINE_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/logsource/byte_source.h"

class LineSink {
public:
    virtual ~LineSink() = default;
    // True when a line of length bytes no longer fits in this batch.
    virtual bool Full(size_t length) const = 0;
    virtual void Add(const char* text, size_t length) = 0;
    // How much the sink takes, as runs, before Full would say so: at most
    // lines lines of at most bytes bytes in all (line feeds not counted).
    // The default, 0 lines, takes no runs: every line goes through Full and
    // Add.
    virtual void Room(size_t& lines, size_t& bytes) const
    {
        lines = 0;
        bytes = 0;
    }
    // lines whole lines within the room, each followed by its line feed,
    // none longer than the piece size: length bytes of text in all.
    virtual void AddRun(const char* text, size_t length, size_t lines);
};

class LineSplitter {
public:
    enum class Stop {
        DRY,     // the source has nothing more now (its end)
        FULL,    // the sink is full; more may be waiting
        FAILED,  // the source failed
        LATER,   // the source spent this call's budget
    };

    // The block holds at least two pieces and their line feeds.
    LineSplitter(size_t blockSize, size_t pieceSize);
    ~LineSplitter();
    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;

    Stop Split(ByteSource& source, LineSink& sink, bool finalRest, int64_t& position);
    // Drops the bytes up to and including the next line feed (the rest of a
    // line whose beginning was not read), at most about bound bytes a call;
    // position advances over them and dropped counts them. True once that
    // line feed is dropped, or, with finalRest, once the source ended first;
    // otherwise false and stop says why (DRY: its line feed is not there
    // yet; FULL: bound reached; LATER, FAILED as for Split). The bytes after
    // the line feed stay for the next Split.
    bool DropToLineFeed(ByteSource& source, bool finalRest, uint64_t bound, int64_t& position, uint64_t& dropped,
                        Stop& stop);
    // Bytes held after the last line handed on.
    size_t Held() const { return end - begin; }
    // Drops the held bytes (the caller reads them again from its source).
    void Discard() { begin = end = 0; }
    size_t BlockSize() const { return block.size(); }

private:
    bool TakeLines(LineSink& sink, int64_t& position);
    bool TakeRun(LineSink& sink, int64_t& position);
    void Compact();
    ssize_t Fill(ByteSource& source);

    std::vector<char> block;
    size_t pieceSize;
    size_t begin = 0;
    size_t end = 0;
    size_t used = 0;  // high-water mark, wiped at the end
};

#endif
