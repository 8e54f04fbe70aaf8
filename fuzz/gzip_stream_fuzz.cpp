// The gzip stream on bytes in memory. The first input byte picks the size of
// the input pieces and of each read, the second the budget per call; the
// rest is the compressed data. Whatever the pieces and budgets, the stream
// must give the same bytes and end the same way as one read of it all, and
// no call may inflate more than its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/logsource/gzip_stream.h"

namespace {

// The stream at most MAX_OUTPUT bytes deep: enough to reach any fault
// while a bomb stays cheap.
constexpr uint64_t MAX_OUTPUT = 4 * 1024 * 1024;

struct Result {
    std::string bytes;
    ssize_t end;
};

Result Inflate(const uint8_t* data, size_t size, size_t chunk, size_t readSize, uint64_t budget)
{
    MemorySource input(data, size, chunk);
    GzipStream gzip(input);
    Result result{std::string(), 0};
    std::string block(readSize, '\0');
    for (;;) {
        gzip.SetBudget(budget);
        uint64_t spent = 0;
        ssize_t got;
        while ((got = gzip.Read(&block[0], block.size())) > 0) {
            spent += static_cast<uint64_t>(got);
            result.bytes.append(block.data(), static_cast<size_t>(got));
            if (result.bytes.size() >= MAX_OUTPUT) {
                result.bytes.resize(MAX_OUTPUT);
                result.end = 1;  // deep enough
                return result;
            }
        }
        if (spent > budget) {
            abort();
        }
        if (got != ByteSource::LATER) {
            result.end = got;
            return result;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t chunk = 1 + data[0] % 61;
    size_t readSize = 1 + data[0] * 37u;
    uint64_t budget = 1 + data[1] * 997u;
    Result whole = Inflate(data + 2, size - 2, 0, 1 << 16, UINT64_MAX);
    Result pieces = Inflate(data + 2, size - 2, chunk, readSize, budget);
    if (whole.bytes.size() < MAX_OUTPUT && pieces.bytes.size() < MAX_OUTPUT &&
        (whole.bytes != pieces.bytes || whole.end != pieces.end)) {
        abort();
    }
    return 0;
}
