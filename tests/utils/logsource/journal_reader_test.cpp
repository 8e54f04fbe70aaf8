/*
 * Drives JournalReader against a shell script written as journalctl into a temporary directory,
 * calling Poll inside WaitFor loops and then checking the arguments each launch got, the cursors
 * handed to the sink, the log records and the reader's counters. Every launch of the script takes
 * the next number from a count file, so a test sets up launch N ahead of time with
 * FakeJournal::Run. When the reader starts at a cursor with a sequence place, launch 1 is the
 * question about removed entries and launch 2 is the following child. With no cursor, or with a
 * plain one such as "c0", launch 1 is already the child.
 */
#include "utils/logsource/journal_reader.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host_control.h"
#include "platform/log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;

// A stand-in journalctl: run N writes its arguments to args.N and its pid
// to pid.N, prints out.N, then stays while stay.N exists or exits 3.
class FakeJournal {
public:
    // Writes the script and makes it executable; nothing runs until a reader launches it.
    FakeJournal()
    {
        // The count file starts missing, so the first launch is number 1. printf puts one argument
        // per line, which is why Args is compared with strings where each argument ends in a line
        // feed. exec keeps the pid written to pid.N, so kill can later tell whether that launch
        // still runs. Without stay.N the launch exits with status 3, which the reader's log shows
        // as "exit 3".
        program = dir.Write("journalctl", "#!/bin/sh\n"
                                          "d='" + dir.Path() + "'\n"
                                          "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                          "echo $n > \"$d/count\"\n"
                                          "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                                          "echo $$ > \"$d/pid.$n\"\n"
                                          "cat \"$d/out.$n\" 2>/dev/null\n"
                                          "[ -e \"$d/stay.$n\" ] && exec sleep 1000\n"
                                          "exit 3\n");
        // Without the execute bits the reader could not start the program at all, as in the test
        // where the path is missing.
        chmod(program.c_str(), 0700);
    }
    // Must be called before launch n happens, since the script reads out.N and tests for stay.N
    // when it starts. A launch with no out file prints nothing and exits 3.
    void Run(int n, const std::string& output, bool stay)
    {
        dir.Write("out." + std::to_string(n), output);
        if (stay) {
            dir.Write("stay." + std::to_string(n), "");
        }
    }
    std::string Args(int n) const { return ReadAll(dir.File("args." + std::to_string(n))); }
    // Parses the count file with atoi, so it gives the number of launches made so far.
    int Runs() const { return atoi(ReadAll(dir.File("count")).c_str()); }
    pid_t Pid(int n) const { return static_cast<pid_t>(atoi(ReadAll(dir.File("pid." + std::to_string(n))).c_str())); }

    TempDir dir;
    std::string program;
};

// A record in export form ends with an empty line; leaving it off, as some cases do, gives an
// entry that is cut short.
std::string Entry(const std::string& cursor, const std::string& message)
{
    return "__CURSOR=" + cursor + "\nMESSAGE=" + message + "\n\n";
}

// The sink captures this, so a Taken must outlive every Poll that is given its sink.
struct Taken {
    std::vector<std::string> cursors;
    JournalExportParser::EntrySink Sink()
    {
        return [this](const JournalEntry& entry) { cursors.push_back(entry.Cursor()); };
    }
};

// "--since=yesterday" is passed as a match so the tests can show it lands after "--" and is never
// read as an option. The 10 ms restart delay keeps relaunches quick.
JournalReaderSettings Settings(const FakeJournal& fake, const std::string& after)
{
    JournalReaderSettings settings;
    settings.program = fake.program;
    settings.matches = {"SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10", "--since=yesterday"};
    settings.afterCursor = after;
    settings.restartDelay = std::chrono::milliseconds(10);
    return settings;
}

// The first launch has no cursor and asks for no old lines (--lines=0). When it exits after c1 and
// c2, the second launch starts at c2, the last cursor taken, and asks for all lines from there.
// That one relaunch is the single count in Restarts.
TEST(JournalReader, FromNowThenAfterTheLastEntryEachTimeTheChildEnds)
{
    FakeJournal fake;
    fake.Run(1, Entry("c1", "one") + Entry("c2", "two"), false);
    fake.Run(2, Entry("c3", "three"), true);
    host::LogCapture log;
    Taken taken;
    {
        // The reader lives in this scope so that its end can be checked to end the child that is
        // still running.
        JournalReader reader(Settings(fake, ""));
        ASSERT_TRUE(WaitFor([&] {
            reader.Poll(taken.Sink(), 1 << 20);
            return taken.cursors.size() == 3;
        }));
        EXPECT_EQ(reader.LastCursor(), "c3");
        EXPECT_EQ(reader.Restarts(), 1u);
        EXPECT_TRUE(reader.Running());
        EXPECT_GE(reader.Descriptor(), 0);
    }
    EXPECT_EQ(taken.cursors, (std::vector<std::string>{"c1", "c2", "c3"}));
    // Matches come after "--": none can pass for an option.
    EXPECT_EQ(fake.Args(1), "--follow\n--output=export\n--no-pager\n--quiet\n--lines=0\n--\n"
                            "SYSLOG_FACILITY=4\nSYSLOG_FACILITY=10\n--since=yesterday\n");
    EXPECT_EQ(fake.Args(2), "--follow\n--output=export\n--no-pager\n--quiet\n--cursor=c2\n--lines=all\n--\n"
                            "SYSLOG_FACILITY=4\nSYSLOG_FACILITY=10\n--since=yesterday\n");
    EXPECT_EQ(fake.Runs(), 2);
    bool saidEnded = false;
    for (const auto& record : log.Records()) {
        saidEnded = saidEnded || record.message == "Journal reader ended, it is started again.[status=exit 3, after=c2]";
    }
    EXPECT_TRUE(saidEnded);
    // Signal 0 only tests whether the pid exists; -1 means launch 2 is gone.
    EXPECT_EQ(kill(fake.Pid(2), 0), -1) << "the running child ends with the reader";
}

TEST(JournalReader, BrokenOrCutOutputStartsAgainAfterTheLastWholeEntry)
{
    // after is the cursor the second launch must get: the last whole entry taken, or the settings'
    // c0 when no entry was whole. In the broken-line case, c9 after the bad line is never taken.
    const struct {
        const char* what;
        std::string first;
        bool stay;
        const char* after;  // the cursor the second run is given
        std::vector<std::string> taken;
    } cases[] = {
        {"a line that breaks the form", Entry("c1", "one") + "not a field\n" + Entry("c9", "never"), true, "c1",
         {"c1", "c2"}},
        {"an entry cut by the child's end", Entry("c1", "one") + "__CURSOR=c9\nMESSAGE=half\n", false, "c1",
         {"c1", "c2"}},
        {"nothing whole before the end", "__CURSOR=c9\nMESS", false, "c0", {"c2"}},
    };
    for (const auto& c : cases) {
        FakeJournal fake;
        fake.Run(1, c.first, c.stay);
        fake.Run(2, Entry("c2", "two"), true);
        Taken taken;
        // "c0" has no sequence place, so no question launch comes first and launch 1 is the child.
        JournalReader reader(Settings(fake, "c0"));
        ASSERT_TRUE(WaitFor([&] {
            reader.Poll(taken.Sink(), 1 << 20);
            return fake.Runs() == 2 && reader.LastCursor() == "c2";
        })) << c.what;
        EXPECT_EQ(taken.cursors, c.taken) << c.what;
        EXPECT_NE(fake.Args(2).find(std::string("--cursor=") + c.after + "\n--lines=all\n"), std::string::npos)
            << c.what;
        if (c.stay) {
            // Launch 1 would have slept, so only the reader can have ended it once the line broke
            // the form.
            EXPECT_EQ(kill(fake.Pid(1), 0), -1) << c.what << ": the broken child was ended";
        }
    }
}

// The program path names a file that does not exist yet; launch 1 happens only after the symlink
// below creates it.
TEST(JournalReader, AProgramThatCannotStartIsTriedAgainAndSaidOnce)
{
    FakeJournal fake;
    fake.Run(1, Entry("c1", "one"), true);
    JournalReaderSettings settings = Settings(fake, "");
    settings.program = fake.dir.File("later");
    host::LogCapture log;
    JournalReader reader(settings);
    Taken taken;
    // Counts the records whose message starts with the given text; rfind at position 0 is a prefix
    // test.
    auto said = [&log](const std::string& start) {
        size_t count = 0;
        for (const auto& record : log.Records()) {
            count += record.message.rfind(start, 0) == 0 ? 1 : 0;
        }
        return count;
    };
    int polls = 0;
    // Polls more than 200 times, so the reader tries to start many times while the failure is
    // logged only once.
    ASSERT_TRUE(WaitFor([&] {
        reader.Poll(taken.Sink(), 1 << 20);
        return ++polls > 200;
    }));
    EXPECT_FALSE(reader.Running());
    EXPECT_EQ(reader.Descriptor(), -1);
    EXPECT_EQ(said("Journal reader could not start.[program=" + settings.program + ", reason=No such file"), 1u)
        << "said once, however often it is tried";
    // Pointing the missing path at the script lets the next try succeed; the count file then
    // numbers it as launch 1.
    ASSERT_EQ(symlink(fake.program.c_str(), settings.program.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] {
        reader.Poll(taken.Sink(), 1 << 20);
        return taken.cursors.size() == 1;
    }));
    EXPECT_EQ(said("Journal reader starts again.[program=" + settings.program + ", failedStarts="), 1u);
    EXPECT_EQ(reader.Restarts(), 0u) << "a start that failed is no restart";
}


// Builds a cursor in journalctl's form, with a 32-character sequence id made of one letter and the
// entry number in hex; Place(50) carries i=32.
std::string Place(unsigned long long number, char id = 'a')
{
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", number);
    return "s=" + std::string(32, id) + ";i=" + hex + ";b=0123;m=1;t=2;x=3";
}

// The message prefix used when matches were given; the count and the cursor follow it.
const char kRemovedWithMatches[] =
    "Journal entries were removed before they could be read, any of them may have matched.[removed=";

// Before a child starts at a cursor, a journalctl without matches is asked
// for the first entry at the cursor; the child starts once it answered, at
// the cursor, and leaves the cursor's own entry out.
TEST(JournalReader, AtAStartTheEntriesRemovedAfterTheCursorAreCountedOnce)
{
    // answer is what the question launch prints. From cursor 10, an answer at 50 means entries 11
    // to 49 are gone, 39 in all. The child also starts at the cursor, so it prints entry 10 again
    // when that entry is present, and the reader drops it. When the answer has moved on, every
    // entry the child prints is taken.
    const struct {
        const char* what;
        bool matches;
        std::string answer;  // what the question's run prints (then it exits 3)
        bool answerStays;
        std::string follow;  // what the child prints
        std::string said;    // the error said, empty: none
        uint64_t removed;
        std::vector<std::string> taken;
    } cases[] = {
        {"the cursor's entry is there", true, Entry(Place(10), "ten"), false,
         Entry(Place(10), "ten") + Entry(Place(11), "eleven"), "", 0, {Place(11)}},
        {"removed, with matches", true, Entry(Place(50), "fifty"), false,
         Entry(Place(50), "fifty") + Entry(Place(51), "fifty-one"),
         kRemovedWithMatches + std::string("39, after=") + Place(10) + "]", 39, {Place(50), Place(51)}},
        {"removed, every entry read", false, Entry(Place(50), "fifty"), false,
         Entry(Place(50), "fifty") + Entry(Place(51), "fifty-one"),
         "Journal entries were removed before they could be read.[removed=39, after=" + Place(10) + "]", 39,
         {Place(50), Place(51)}},
        {"the journal started anew", true, Entry(Place(3, 'b'), "three"), false,
         Entry(Place(3, 'b'), "three") + Entry(Place(4, 'b'), "four"),
         "Journal was started anew since the cursor, entries removed before they could be read cannot be "
         "counted.[after=" + Place(10) + ", next=" + Place(3, 'b') + "]",
         0, {Place(3, 'b'), Place(4, 'b')}},
        {"no answer", true, "", false, Entry(Place(10), "ten") + Entry(Place(11), "eleven"),
         "Journal could not be checked for removed entries.[after=" + Place(10) + ", reason=exit 3]", 0,
         {Place(11)}},
        {"no answer in time", true, "", true, Entry(Place(10), "ten") + Entry(Place(11), "eleven"),
         "Journal could not be checked for removed entries.[after=" + Place(10) + ", reason=no answer within 50 ms]",
         0, {Place(11)}},
    };
    for (const auto& c : cases) {
        FakeJournal fake;
        fake.Run(1, c.answer, c.answerStays);
        fake.Run(2, c.follow, true);
        // Place(10) carries a sequence place, so launch 1 is the question and launch 2 is the
        // child.
        JournalReaderSettings settings = Settings(fake, Place(10));
        if (!c.matches) {
            settings.matches.clear();
        }
        // A short timeout makes the question launch that stays count as no answer; the 50 shows in
        // the message.
        if (c.answerStays) {
            settings.checkTimeout = std::chrono::milliseconds(50);
        }
        host::LogCapture log;
        Taken taken;
        JournalReader reader(settings);
        ASSERT_TRUE(WaitFor([&] {
            reader.Poll(taken.Sink(), 1 << 20);
            return taken.cursors.size() == c.taken.size();
        })) << c.what;
        EXPECT_EQ(taken.cursors, c.taken) << c.what;
        // The question is asked once, without --follow, without --lines and with nothing after
        // "--", so every entry at the cursor counts, whether it matches or not.
        EXPECT_EQ(fake.Args(1), "--output=export\n--no-pager\n--quiet\n--cursor=" + Place(10) + "\n--\n")
            << c.what << ": asked without matches";
        // Only the part before "--" is compared; the matches after it are checked in the first
        // test.
        EXPECT_EQ(fake.Args(2).substr(0, fake.Args(2).find("\n--\n")),
                  "--follow\n--output=export\n--no-pager\n--quiet\n--cursor=" + Place(10) + "\n--lines=all")
            << c.what;
        EXPECT_EQ(reader.Removed(), c.removed) << c.what;
        // Any message that names "removed" is counted, including the no-answer message, so each
        // case logs at most one such record.
        size_t said = 0;
        for (const auto& record : log.Records()) {
            said += record.message.find("removed") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(said, c.said.empty() ? 0u : 1u) << c.what;
        if (!c.said.empty()) {
            EXPECT_EQ(log.Count(c.said, LOG_ERROR), 1u) << c.what;
        }
    }
}

// While the child runs, a gap in the numbers read is asked about at the
// entry before it; the child goes on meanwhile, and a new reader takes the
// count over.
TEST(JournalReader, AGapWhileReadingIsAskedAboutAndCounted)
{
    FakeJournal fake;
    // Launch 1 answers with entry 10 itself, so nothing is gone at the start. The child then reads
    // 11 and 20, a gap asked about at 11. Launch 3 answers 15, so 12, 13 and 14 were removed,
    // three entries.
    fake.Run(1, Entry(Place(10), "ten"), false);  // the start: the cursor's entry is there
    fake.Run(2, Entry(Place(10), "ten") + Entry(Place(11), "eleven") + Entry(Place(20), "twenty"), true);
    fake.Run(3, Entry(Place(15), "fifteen"), false);  // 12..14 are gone
    JournalReaderSettings settings = Settings(fake, Place(10));
    // A zero interval lets the question about the gap go out at once.
    settings.gapCheckInterval = std::chrono::milliseconds(0);
    host::LogCapture log;
    Taken taken;
    JournalReader reader(settings);
    ASSERT_TRUE(WaitFor([&] {
        reader.Poll(taken.Sink(), 1 << 20);
        // Checking turns false once the question launch has been answered and settled.
        return reader.Removed() == 3 && !reader.Checking();
    }));
    // Entry 10 is left out because the child starts at the reader's cursor; 15 is only the
    // question's answer and never reaches the sink.
    EXPECT_EQ(taken.cursors, (std::vector<std::string>{Place(11), Place(20)}));
    EXPECT_EQ(fake.Args(3), "--output=export\n--no-pager\n--quiet\n--cursor=" + Place(11) + "\n--\n");
    // The child keeps running while the gap is asked about.
    EXPECT_TRUE(reader.Running());
    EXPECT_EQ(log.Count(kRemovedWithMatches + std::string("3, after=") + Place(11) + "]", LOG_ERROR), 1u);
    EXPECT_EQ(fake.Runs(), 3);

    // Handing Losses to a new reader through the settings carries the count over to it.
    settings.losses = reader.Losses();
    JournalReader next(settings);
    EXPECT_EQ(next.Removed(), 3u);
}

}  // namespace
