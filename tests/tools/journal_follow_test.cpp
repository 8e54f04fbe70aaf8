#include "journal_follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/logsource/journal_state.h"

namespace {

using namespace std::chrono_literals;

// Takes at most limit lines per Read, so that each Read ends at a known line.
class CountingSink : public LineSink {
public:
    explicit CountingSink(size_t limit) : limit(limit) {}
    bool Full(size_t) const override { return taken >= limit; }
    void Add(const char* text, size_t length) override
    {
        lines.emplace_back(text, length);
        ++taken;
    }
    void NextBatch() { taken = 0; }
    std::vector<std::string> lines;

private:
    size_t limit;
    size_t taken = 0;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A journalctl stand-in: says how it was called, writes the export form of
// its entries and follows (sleeps) until it is ended.
class FakeJournal {
public:
    explicit FakeJournal(const std::string& entries)
    {
        std::ofstream(dir.File("out"), std::ios::binary) << entries;
        std::ofstream(program()) << "#!/bin/sh\necho \"$@\" >>'" << dir.File("args") << "'\ncat '" << dir.File("out")
                                 << "'\nexec sleep 600\n";
        chmod(program().c_str(), 0700);
    }
    std::string program() const { return dir.File("journalctl"); }
    std::string state() const { return dir.File("journal.state"); }
    std::string Calls() const { return ReadText(dir.File("args")); }

    testsupport::TempDir dir;
};

// Reads one line at a time (Reached after each) until want lines came.
void ReadLines(zedo::FollowedJournal& journal, CountingSink& sink, size_t want)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sink.lines.size() < want && std::chrono::steady_clock::now() < deadline) {
        sink.NextBatch();
        const size_t before = sink.lines.size();
        journal.Read(sink);
        journal.Reached(sink.lines.size());
        if (sink.lines.size() == before) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(sink.lines.size(), want);
}

std::string SavedCursor(const std::string& state)
{
    std::string cursor;
    return LoadJournalState(state, cursor) == JournalStateLoad::LOADED ? cursor : "";
}

const char kEntries[] =
    "__CURSOR=c1\n_UID=0\nMESSAGE=one\n\n"
    "__CURSOR=c2\n_UID=0\n\n"  // no MESSAGE: no line, but its cursor passes
    "__CURSOR=c3\n_UID=0\nMESSAGE=three\n\n";

// The cursor saved is that of the last safe line (with the entries without a
// line after it), never one merely read; a new follower reads on after it.
TEST(FollowedJournal, SavesOnlyTheCursorOfSafeLines)
{
    FakeJournal fake(kEntries);
    {
        zedo::FollowedJournal journal(fake.program(), {"SYSLOG_FACILITY=4"}, fake.state());
        journal.Open();
        CountingSink sink(1);
        ReadLines(journal, sink, 2);
        EXPECT_NE(sink.lines[0].find(": one"), std::string::npos) << sink.lines[0];
        EXPECT_NE(sink.lines[1].find(": three"), std::string::npos) << sink.lines[1];
        EXPECT_EQ(fake.Calls(), "--follow --output=export --no-pager --quiet --lines=0 -- SYSLOG_FACILITY=4\n");

        EXPECT_TRUE(journal.SaveUpTo(0, true));
        EXPECT_EQ(SavedCursor(fake.state()), "");  // nothing safe yet
        EXPECT_TRUE(journal.SaveUpTo(1, true));
        EXPECT_EQ(SavedCursor(fake.state()), "c2");
        EXPECT_TRUE(journal.Behind());
        EXPECT_TRUE(journal.SaveUpTo(2, true));
        EXPECT_EQ(SavedCursor(fake.state()), "c3");
        EXPECT_FALSE(journal.Behind());
    }
    zedo::FollowedJournal again(fake.program(), {}, fake.state());
    again.Open();
    CountingSink sink(1);
    sink.NextBatch();
    again.Read(sink);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake.Calls().find("--cursor=c3") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(fake.Calls().find("--cursor=c3 --lines=all --\n"), std::string::npos) << fake.Calls();
}

// Lines handed on and lost (a restart of the library) come again: the
// reader starts over after the newest safe cursor.
TEST(FollowedJournal, RewindReadsAgainAfterTheSafeCursor)
{
    FakeJournal fake(kEntries);
    zedo::FollowedJournal journal(fake.program(), {}, fake.state());
    journal.Open();
    CountingSink sink(1);
    ReadLines(journal, sink, 2);
    EXPECT_TRUE(journal.SaveUpTo(1, true));
    journal.RewindToSafe();
    EXPECT_FALSE(journal.Behind());
    ReadLines(journal, sink, 4);  // the fake writes every entry again
    EXPECT_NE(fake.Calls().find("--cursor=c2 --lines=all --\n"), std::string::npos) << fake.Calls();
}

// Started from now and nothing safe yet: a rewind reads again from the first
// entry it had read, not from a later now.
TEST(FollowedJournal, RewindBeforeAnythingIsSafeStartsAtTheFirstEntryRead)
{
    FakeJournal fake(kEntries);
    zedo::FollowedJournal journal(fake.program(), {}, fake.state());
    journal.Open();
    CountingSink sink(1);
    ReadLines(journal, sink, 2);
    journal.RewindToSafe();
    ReadLines(journal, sink, 4);
    EXPECT_EQ(fake.Calls(), "--follow --output=export --no-pager --quiet --lines=0 --\n"
                            "--follow --output=export --no-pager --quiet --cursor=c1 --lines=all --\n");
    EXPECT_NE(sink.lines[2].find(": one"), std::string::npos) << sink.lines[2];
}

}  // namespace
