/*
 * Tests LineSplitter, which reads a source in reads of some size and hands each line, without its
 * line feed, to a LineSink, cutting any line longer than the piece size into pieces. A trailing
 * line with no line feed is held for the next Split unless finalRest says the source grows no
 * more. The position advances only by the bytes handed on or dropped. Split ends DRY when the
 * source has nothing more, FULL when the sink refuses and FAILED when a read fails, while
 * DropToLineFeed skips the rest of a line, at most a bound of bytes per call. CollectingSink
 * records every line and checks each run it is handed.
 */
#include "utils/logsource/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Pieces of 8 bytes keep the long-line cases short.
constexpr size_t TEST_PIECE_SIZE = 8;

// Takes at most maxLines lines and maxBytes bytes of text per Split; with
// runs, it takes runs of lines too (and checks each run's shape).
class CollectingSink : public LineSink {
public:
    // The defaults take everything. With runs false, Room offers no lines, so lines arrive one at
    // a time through Add.
    explicit CollectingSink(size_t maxLines = SIZE_MAX, bool runs = false, size_t maxBytes = SIZE_MAX)
        : maxLines(maxLines), maxBytes(maxBytes), runs(runs)
    {
    }
    // A line that would push the bytes past maxBytes is refused whole: with 25 bytes taken and
    // maxBytes at 30, an 8-byte piece waits for the next Split.
    bool Full(size_t length) const override { return taken >= maxLines || bytes + length > maxBytes; }
    void Add(const char* text, size_t length) override
    {
        lines.emplace_back(text, length);
        ++taken;
        bytes += length;
    }
    // Reports the room left: lines only when runs are on, bytes always. AddRun is checked against
    // this room.
    void Room(size_t& roomLines, size_t& roomBytes) const override
    {
        roomLines = runs ? maxLines - taken : 0;
        roomBytes = maxBytes - bytes;
    }
    // A run is many lines in one block, each ending in a line feed. Splitting it here and calling
    // Add for each line keeps the counters the same as adding line by line, so both ways are
    // compared alike.
    void AddRun(const char* text, size_t length, size_t count) override
    {
        ++runsTaken;
        EXPECT_GT(count, 0u);
        EXPECT_LE(count, maxLines - taken);
        ASSERT_TRUE(length > 0 && text[length - 1] == '\n') << "a run ends with a line feed";
        size_t before = lines.size();
        std::string run(text, length);
        // The assert above ensures the block ends in a line feed, so find never returns npos here.
        for (size_t at = 0; at < run.size();) {
            size_t lineEnd = run.find('\n', at);
            Add(run.data() + at, lineEnd - at);
            at = lineEnd + 1;
        }
        EXPECT_EQ(lines.size() - before, count);
        EXPECT_LE(bytes, maxBytes);
    }

    Lines lines;
    size_t maxLines;
    size_t maxBytes;
    bool runs;
    size_t taken = 0;
    size_t bytes = 0;
    size_t runsTaken = 0;
};

// A source that fails after its bytes.
class FailingSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    // The end of the data is turned into FAILED, so every byte before it is read first.
    ssize_t Read(char* out, size_t size) override
    {
        ssize_t got = MemorySource::Read(out, size);
        return got == 0 ? FAILED : got;
    }
};

TEST(LineSplitter, SplitsAtLineFeedsOnlyWhateverTheReads)
{
    struct Case {
        const char* what;
        std::string input;
        Lines whole;      // the lines of a growing source (partial last line held)
        Lines finalRest;  // with finalRest: what a source that grows no more gives
    } cases[] = {
        {"plain lines", "a\nbb\n", {"a", "bb"}, {"a", "bb"}},
        {"empty lines", "\n\nx\n", {"", "", "x"}, {"", "", "x"}},
        {"carriage return stays", "dos\r\n", {"dos\r"}, {"dos\r"}},
        {"zero bytes stay", std::string("a\0b\n\0\n", 6), {std::string("a\0b", 3), std::string(1, '\0')},
         {std::string("a\0b", 3), std::string(1, '\0')}},
        {"partial last line", "done\npart", {"done"}, {"done", "part"}},
        {"exactly a piece", "12345678\n", {"12345678"}, {"12345678"}},
        {"one byte over a piece", "123456789\nz\n", {"12345678", "9", "z"}, {"12345678", "9", "z"}},
        {"many pieces", std::string(20, 'r') + "\n", {"rrrrrrrr", "rrrrrrrr", "rrrr"}, {"rrrrrrrr", "rrrrrrrr", "rrrr"}},
        {"a long partial line gives its whole pieces", std::string(19, 'L'), {"LLLLLLLL", "LLLLLLLL"},
         {"LLLLLLLL", "LLLLLLLL", "LLL"}},
        {"nothing", "", {}, {}},
    };
    for (const Case& c : cases) {
        // Each case is run at three read sizes and in all four mixes of finalRest and runs, and it
        // must give the same lines each time.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
            for (int mode = 0; mode < 4; ++mode) {
                const bool finalRest = (mode & 1) != 0;
                const bool runs = (mode & 2) != 0;
                SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) +
                             (finalRest ? ", final rest" : "") + (runs ? ", runs" : ""));
                MemorySource source(c.input.data(), c.input.size(), chunk);
                // Pieces are 8 bytes: a 19-byte line with no line feed yields two whole pieces and
                // holds 3 bytes until finalRest hands them on.
                LineSplitter splitter(0, TEST_PIECE_SIZE);
                CollectingSink sink(SIZE_MAX, runs);
                // Starting at 100 shows that position is advanced, not set. After "done\npart"
                // without finalRest it reaches 105 with 4 bytes held, and 5 + 4 is the 9 bytes of
                // input.
                int64_t position = 100;
                EXPECT_EQ(splitter.Split(source, sink, finalRest, position), LineSplitter::Stop::DRY);
                const Lines& expected = finalRest ? c.finalRest : c.whole;
                EXPECT_EQ(sink.lines, expected);
                EXPECT_EQ(static_cast<size_t>(position - 100) + splitter.Held(), c.input.size());
            }
        }
    }
}

// Bounded by lines, or by lines and bytes, taken one by one or in runs.
TEST(LineSplitter, FullSinkStopsAndTheNextSplitGoesOnWithNothingLost)
{
    struct Bound {
        bool runs;
        size_t maxBytes;
    } const bounds[] = {{false, SIZE_MAX}, {true, SIZE_MAX}, {false, 30}, {true, 30}};
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(std::string(bound.runs ? "runs" : "lines") + ", at most " + std::to_string(bound.maxBytes) +
                     " bytes");
        std::string input;
        Lines expected;
        for (int i = 0; i < 1000; ++i) {
            // The number plus up to 22 x's gives lengths from 1 to 25 bytes, so a line breaks into
            // one to four pieces. The at == 0 test makes each line yield at least one piece.
            std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 23), 'x');
            input += line + "\n";
            for (size_t at = 0; at == 0 || at < line.size(); at += TEST_PIECE_SIZE) {
                expected.push_back(line.substr(at, TEST_PIECE_SIZE));
            }
        }
        // The source gives 500 bytes per read, so reads cut lines at any place.
        MemorySource source(input.data(), input.size(), 500);
        LineSplitter splitter(64, TEST_PIECE_SIZE);
        Lines got;
        int64_t position = 0;
        int splits = 0;
        LineSplitter::Stop stop;
        size_t runs = 0;
        do {
            // A new sink each round that takes 7 lines makes Split stop FULL again and again. What
            // it could not hand on must come in the next round, and the 10000 cap only ends a loop
            // that never gets DRY.
            CollectingSink sink(7, bound.runs, bound.maxBytes);
            stop = splitter.Split(source, sink, false, position);
            EXPECT_LE(sink.lines.size(), 7u);
            EXPECT_LE(sink.bytes, bound.maxBytes);
            got.insert(got.end(), sink.lines.begin(), sink.lines.end());
            runs += sink.runsTaken;
            ++splits;
        } while (stop == LineSplitter::Stop::FULL && splits < 10000);
        EXPECT_EQ(stop, LineSplitter::Stop::DRY);
        EXPECT_EQ(got, expected);
        // Position reaches the input size only if every byte was handed on.
        EXPECT_EQ(position, static_cast<int64_t>(input.size()));
        // Runs are used exactly when the sink offers room for them.
        EXPECT_EQ(runs > 0, bound.runs);
    }
}

TEST(LineSplitter, HeldPartialLineJoinsTheBytesOfTheNextSource)
{
    LineSplitter splitter(0, TEST_PIECE_SIZE);
    CollectingSink sink;
    int64_t position = 0;
    MemorySource first("one\ntw", 6);
    EXPECT_EQ(splitter.Split(first, sink, false, position), LineSplitter::Stop::DRY);
    // After "one\n" the position is 4 and "tw" is held; the second source completes "two" and
    // takes the position to 8.
    EXPECT_EQ(position, 4);
    EXPECT_EQ(splitter.Held(), 2u);
    MemorySource second("o\n", 2);
    EXPECT_EQ(splitter.Split(second, sink, false, position), LineSplitter::Stop::DRY);
    EXPECT_EQ(sink.lines, (Lines{"one", "two"}));
    EXPECT_EQ(position, 8);
}

// Dropping the rest of a line: up to and including its line feed, however
// the reads cut it, within the bound a call; what follows is split as usual.
TEST(LineSplitter, DropToLineFeedLeavesTheNextLinesWhole)
{
    struct Case {
        const char* what;
        std::string input;
        bool finalRest;
        uint64_t bound;
        bool done;               // the first drop reached the line's end
        LineSplitter::Stop stop;  // when not done
        uint64_t dropped;        // by the first drop
        Lines after;             // what Split gives once the drop is done
    } cases[] = {
        {"the rest of a line", "st\nnext\n", false, 1000, true, LineSplitter::Stop::DRY, 3, {"next"}},
        {"at a line feed", "\nnext\n", false, 1000, true, LineSplitter::Stop::DRY, 1, {"next"}},
        {"longer than the block", std::string(300, 'r') + "\nnext\n", false, 1000, true, LineSplitter::Stop::DRY, 301,
         {"next"}},
        {"no line feed yet", "unfinished", false, 1000, false, LineSplitter::Stop::DRY, 10, {}},
        {"no line feed in a source that grows no more", "last", true, 1000, true, LineSplitter::Stop::DRY, 4, {}},
        {"past the bound", std::string(300, 'r') + "\nnext\n", false, 100, false, LineSplitter::Stop::FULL, 0,
         {"next"}},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            MemorySource source(c.input.data(), c.input.size(), chunk);
            LineSplitter splitter(0, TEST_PIECE_SIZE);
            // Position starts at 50 to show that it moves by exactly the bytes dropped.
            int64_t position = 50;
            uint64_t dropped = 0;
            LineSplitter::Stop stop = LineSplitter::Stop::DRY;
            // stop is checked only when the drop is not done.
            bool done = splitter.DropToLineFeed(source, c.finalRest, c.bound, position, dropped, stop);
            EXPECT_EQ(done, c.done);
            EXPECT_EQ(position - 50, static_cast<int64_t>(dropped));
            if (!done) {
                EXPECT_EQ(stop, c.stop);
            }
            if (c.stop == LineSplitter::Stop::FULL) {
                // The first call drops at least the bound of 100 but stops before the 301 bytes up
                // to the line feed.
                EXPECT_GE(dropped, c.bound);  // the bound is reached, then the call ends
                EXPECT_LT(dropped, c.input.size() - 5);
                int calls = 1;
                // dropped keeps adding up across calls. It ends at 301, the input less the 5 bytes
                // of "next\n".
                while (!splitter.DropToLineFeed(source, c.finalRest, c.bound, position, dropped, stop) && calls < 100) {
                    EXPECT_EQ(stop, LineSplitter::Stop::FULL);
                    ++calls;
                }
                EXPECT_GT(calls, 1);
                EXPECT_EQ(dropped, c.input.size() - 5);
            } else {
                EXPECT_EQ(dropped, c.dropped);
            }
            // After the drop, Split starts at the next line, so "next" comes whole; a drop that is
            // not done leaves nothing to split.
            CollectingSink sink;
            EXPECT_EQ(splitter.Split(source, sink, c.finalRest, position), LineSplitter::Stop::DRY);
            EXPECT_EQ(sink.lines, c.after);
        }
    }
}

TEST(LineSplitter, FailingSourceHandsOnWhatCameBeforeTheFault)
{
    for (bool finalRest : {false, true}) {
        // Reads of 2 bytes reach the end, and that read fails. With finalRest, the held "cut" is
        // handed on and the position reaches 7. Without it, only "a" and "b" count and the
        // position stops at 4.
        FailingSource source("a\nb\ncut", 7, 2);
        LineSplitter splitter(0, TEST_PIECE_SIZE);
        CollectingSink sink;
        int64_t position = 0;
        EXPECT_EQ(splitter.Split(source, sink, finalRest, position), LineSplitter::Stop::FAILED);
        EXPECT_EQ(sink.lines, finalRest ? (Lines{"a", "b", "cut"}) : (Lines{"a", "b"}));
        EXPECT_EQ(position, finalRest ? 7 : 4);
    }
}

}  // namespace
