// A sequence of bytes read front to back in blocks: what the line splitter
// splits and what the gzip stream inflates. Two plain sources live here: a
// regular file from a position on (read with pread, so the descriptor's own
// offset is never moved) and a block of memory. Neither owns what it reads:
// the descriptor or the bytes must outlive the source.
//
// Threads: a source keeps its place in itself and takes no lock, so one
// source is used by one thread at a time. Sources share nothing: several
// FileSources over one descriptor may be read by different threads at once
// (pread leaves the descriptor's offset alone), as may MemorySources over the
// same bytes.
#ifndef ZEDO_UTILS_LOGSOURCE_BYTE_SOURCE_H
#define ZEDO_UTILS_LOGSOURCE_BYTE_SOURCE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class ByteSource {
public:
    // Read failed for good (an I/O error, corrupt or cut input).
    static constexpr ssize_t FAILED = -1;
    // The source has spent what this call may cost; more comes next call.
    static constexpr ssize_t LATER = -2;

    virtual ~ByteSource() = default;
    // Bytes read (> 0, at most size), 0 at the end, FAILED or LATER.
    virtual ssize_t Read(char* out, size_t size) = 0;
    // Back to the first byte this source gave; false when it cannot.
    virtual bool Rewind() { return false; }
};

// A regular file from a position on. EINTR is retried; a file that grows
// later gives more bytes after an end.
class FileSource : public ByteSource {
public:
    FileSource(int fd, uint64_t position) : fd(fd), start(position), position(position) {}
    ssize_t Read(char* out, size_t size) override;
    bool Rewind() override
    {
        position = start;
        return true;
    }
    uint64_t Position() const { return position; }

private:
    int fd;
    uint64_t start;
    uint64_t position;
};

// Bytes in memory, given in pieces of at most chunk bytes (0: no limit), so
// that a test can show every way a stream may be cut into reads.
class MemorySource : public ByteSource {
public:
    MemorySource(const void* data, size_t size, size_t chunk = 0)
        : data(static_cast<const char*>(data)), size(size), chunk(chunk)
    {
    }
    ssize_t Read(char* out, size_t room) override;
    bool Rewind() override
    {
        at = 0;
        return true;
    }

private:
    const char* data;
    size_t size;
    size_t chunk;
    size_t at = 0;
};

#endif
