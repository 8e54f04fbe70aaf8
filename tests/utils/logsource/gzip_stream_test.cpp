/*
 * Checks that GzipStream, reading packed bytes from a MemorySource, gives back exactly the text
 * zlib packed, however the input is split and however much each Read asks for. A stream ends with
 * 0 when it finishes cleanly, or with ByteSource::FAILED on bad or cut input. Output is metered by
 * SetBudget: with no budget left, Read and Skip return ByteSource::LATER and resume after the next
 * SetBudget. Gzip packs the test data, and Drain empties a stream with an unlimited budget.
 */
#include "utils/logsource/gzip_stream.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Gzip(const std::string& text)
{
    z_stream stream{};
    // Window bits of 15 + 16 make zlib write a gzip header and trailer. One Z_FINISH call is
    // enough because the buffer is sized from deflateBound with room to spare, and total_out then
    // trims it to the packed length.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Numbered(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

// Everything the stream gives with an unlimited budget, and how it ended.
struct Drained {
    std::string bytes;
    // The value of the Read that stopped the drain: 0 at a clean end, otherwise a negative code.
    ssize_t last;
};

// Reads blocks of readSize bytes until Read returns 0 or less; a readSize of 1 asks for one output
// byte per call.
Drained Drain(GzipStream& gzip, size_t readSize)
{
    Drained out{std::string(), 0};
    gzip.SetBudget(UINT64_MAX);
    std::string block(readSize, '\0');
    for (;;) {
        ssize_t got = gzip.Read(&block[0], block.size());
        if (got <= 0) {
            out.last = got;
            return out;
        }
        out.bytes.append(block.data(), static_cast<size_t>(got));
    }
}

TEST(GzipStream, InflatesWhatGzipWouldAndFailsOnWhatItWouldRefuse)
{
    const std::string first = Numbered(2000);
    const std::string second = "second member\n";
    const std::string packed = Gzip(first);
    // An empty input counts as a failure, while an empty member or trailing bytes after a member
    // end cleanly. The cut second member keeps only 12 of its bytes.
    struct Case {
        const char* what;
        std::string input;
        std::string expected;  // what comes out before the end
        bool failed;
    } cases[] = {
        {"one member", packed, first, false},
        {"two members in a row", packed + Gzip(second), first + second, false},
        {"trailing bytes that start no member", packed + "trailing junk\n", first, false},
        {"an empty member", Gzip(""), "", false},
        {"not gzip at all", "plain text, not compressed\n", "", true},
        {"no input", "", "", true},
        {"second member cut short", packed + Gzip(second).substr(0, 12), first + second, true},
        {"damaged deflate data", packed.substr(0, 20) + std::string(40, '\xff') + packed.substr(60), "", true},
    };
    for (const Case& c : cases) {
        // The same result whatever pieces the input comes in and however
        // much is asked for at once.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{777}}) {
            for (size_t readSize : {size_t{1}, size_t{4096}}) {
                SCOPED_TRACE(std::string(c.what) + ", input chunk " + std::to_string(chunk) + ", read " +
                             std::to_string(readSize));
                MemorySource input(c.input.data(), c.input.size(), chunk);
                GzipStream gzip(input);
                Drained got = Drain(gzip, readSize);
                if (c.failed) {
                    // rfind at position 0 matches only at the start, so this passes only when the
                    // output is a prefix of expected; where expected is empty, nothing at all may
                    // come out.
                    EXPECT_EQ(c.expected.rfind(got.bytes, 0), 0u);  // a prefix of what was packed
                    EXPECT_EQ(got.last, ByteSource::FAILED);
                    EXPECT_TRUE(gzip.Failed());
                } else {
                    EXPECT_EQ(got.bytes, c.expected);
                    EXPECT_EQ(got.last, 0);
                    EXPECT_FALSE(gzip.Failed());
                }
            }
        }
    }
}

// Long runs make long matches: what inflate decoded from the bytes before the
// cut comes out in full, whatever the size of the reads.
TEST(GzipStream, CutInputGivesAPrefixThenFails)
{
    const std::string text = Numbered(20000) + std::string(300000, '\0') + Numbered(100);
    const std::string packed = Gzip(text);
    // The cuts range from inside the 10-byte gzip header (1 and 10) to inside the 8-byte CRC and
    // length trailer (size - 8 and size - 1), so the stream must fail even when all the deflate
    // data is present.
    for (size_t cut : {size_t{1}, size_t{10}, packed.size() / 3, packed.size() / 2, packed.size() - 100,
                       packed.size() - 8, packed.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        MemorySource input(packed.data(), cut);
        GzipStream gzip(input);
        Drained got = Drain(gzip, 4096);
        EXPECT_EQ(got.last, ByteSource::FAILED);
        EXPECT_EQ(text.rfind(got.bytes, 0), 0u);
        EXPECT_LE(got.bytes.size(), text.size());
        MemorySource again(packed.data(), cut);
        GzipStream byteByByte(again);
        // One-byte reads must reach the same point before failing, so decoded bytes held between
        // calls are not dropped when the input runs out.
        Drained small = Drain(byteByByte, 1);
        EXPECT_EQ(small.last, ByteSource::FAILED);
        EXPECT_EQ(small.bytes.size(), got.bytes.size());
    }
}

TEST(GzipStream, BudgetBoundsEachCallAndNothingIsLostAcrossCalls)
{
    const std::string zeros(3 * 1000 * 1000 + 17, '\0');
    const std::string packed = Gzip(zeros);
    MemorySource input(packed.data(), packed.size());
    GzipStream gzip(input);
    char block[65536];
    EXPECT_EQ(gzip.Read(block, sizeof(block)), ByteSource::LATER);  // no budget yet

    // Skip spends budget like Read: 400000 of the 500000 go, 100000 stay in skip and LATER comes
    // back. The next budget of 1000000 covers those and leaves 900000 for the reads.
    uint64_t skip = 500000;
    gzip.SetBudget(400000);
    EXPECT_EQ(gzip.Skip(skip), ByteSource::LATER);
    EXPECT_EQ(skip, 100000u);
    gzip.SetBudget(1000000);
    EXPECT_EQ(gzip.Skip(skip), 0);
    EXPECT_EQ(skip, 0u);

    // Counting starts at the 500000 already skipped. Each LATER gets a fresh 1000000 and the
    // 900000 left over are spent first; the third budget outlasts the 3,000,017 bytes, so that
    // round ends with 0 instead.
    size_t total = 500000;
    int laters = 0;
    for (;;) {
        ssize_t got = gzip.Read(block, sizeof(block));
        if (got == ByteSource::LATER) {
            gzip.SetBudget(1000000);
            ++laters;
            continue;
        }
        ASSERT_GE(got, 0);
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    EXPECT_EQ(total, zeros.size());
    EXPECT_EQ(laters, 2);  // 1.4 MB, 2.4 MB, then the end

    uint64_t beyond = 10;
    EXPECT_EQ(gzip.Skip(beyond), 0);  // ended first: nothing left to skip
    EXPECT_EQ(beyond, 10u);
}

TEST(GzipStream, RewindStartsAgainFromTheFirstByte)
{
    const std::string text = Numbered(300);
    const std::string packed = Gzip(text);
    MemorySource input(packed.data(), packed.size(), 100);
    GzipStream gzip(input);
    // The budget lets exactly this 128-byte read through. After Rewind, Drain must see the whole
    // text from its first line, not what follows the 128 bytes already given.
    gzip.SetBudget(128);
    char head[128];
    ASSERT_EQ(gzip.Read(head, sizeof(head)), 128);
    ASSERT_TRUE(gzip.Rewind());
    EXPECT_EQ(Drain(gzip, 4096).bytes, text);
}

}  // namespace
