// The decompressed content of gzip data, inflated as it is read.
//
// Input: a ByteSource of compressed bytes (one gzip member or several in a
// row, as `cat a.gz b.gz` gives); bytes after a member that do not start
// another one are ignored, as gzip does. The stream does not own its input;
// the input must outlive it. Nothing is written anywhere: the only memory is
// zlib's window and a GZIP_INPUT_SIZE input block, whatever the data expands
// to.
//
// Bounds per call: Read inflates at most the budget set by SetBudget, summed
// over all Reads until the next SetBudget; once it is spent Read returns
// ByteSource::LATER (a compressed bomb costs one budget per call, never
// more). A new stream has no budget.
//
// Corrupt or cut input: the bytes inflated before the fault are handed out
// first; then Read returns ByteSource::FAILED and Failed() holds, for data
// that is not gzip, a damaged member, or input that ends inside a member.
// Only a stream that ended cleanly returns 0.
//
// No lock: one thread at a time. Nothing throws, but the constructor's
// allocation of the input block.
#ifndef ZEDO_UTILS_LOGSOURCE_GZIP_STREAM_H
#define ZEDO_UTILS_LOGSOURCE_GZIP_STREAM_H

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "utils/logsource/byte_source.h"

// Compressed bytes read from the input at once.
constexpr size_t GZIP_INPUT_SIZE = 64 * 1024;

class GzipStream : public ByteSource {
public:
    explicit GzipStream(ByteSource& compressed);
    ~GzipStream() override;
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    void SetBudget(uint64_t bytes) { budget = bytes; }
    uint64_t Budget() const { return budget; }
    bool Failed() const { return failed; }
    // Decompressed bytes (> 0), 0 at a clean end, FAILED or LATER.
    ssize_t Read(char* out, size_t size) override;
    // Inflates and drops up to count bytes (count goes down by what was
    // dropped). 0 once count is 0 or the stream ended first; FAILED or LATER
    // as Read.
    ssize_t Skip(uint64_t& count);
    // Back to the first byte of the input (the input must rewind too); the
    // budget stays.
    bool Rewind() override;

private:
    void Step();
    bool ReadInput();
    void NextMember();

    ByteSource& input;
    z_stream stream;
    std::vector<Bytef> block;
    bool ready = false;
    bool ended = false;
    bool failed = false;
    bool inputEnded = false;
    uint64_t budget = 0;
};

#endif
