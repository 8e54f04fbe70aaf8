#include "utils/logsource/journal_reader.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_control.h"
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
    FakeJournal()
    {
        program = dir.Write("journalctl", "#!/bin/sh\n"
                                          "d='" + dir.Path() + "'\n"
                                          "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                          "echo $n > \"$d/count\"\n"
                                          "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                                          "echo $$ > \"$d/pid.$n\"\n"
                                          "cat \"$d/out.$n\" 2>/dev/null\n"
                                          "[ -e \"$d/stay.$n\" ] && exec sleep 1000\n"
                                          "exit 3\n");
        chmod(program.c_str(), 0700);
    }
    void Run(int n, const std::string& output, bool stay)
    {
        dir.Write("out." + std::to_string(n), output);
        if (stay) {
            dir.Write("stay." + std::to_string(n), "");
        }
    }
    std::string Args(int n) const { return ReadAll(dir.File("args." + std::to_string(n))); }
    int Runs() const { return atoi(ReadAll(dir.File("count")).c_str()); }
    pid_t Pid(int n) const { return static_cast<pid_t>(atoi(ReadAll(dir.File("pid." + std::to_string(n))).c_str())); }

    TempDir dir;
    std::string program;
};

std::string Entry(const std::string& cursor, const std::string& message)
{
    return "__CURSOR=" + cursor + "\nMESSAGE=" + message + "\n\n";
}

struct Taken {
    std::vector<std::string> cursors;
    JournalExportParser::EntrySink Sink()
    {
        return [this](const JournalEntry& entry) { cursors.push_back(entry.Cursor()); };
    }
};

JournalReaderSettings Settings(const FakeJournal& fake, const std::string& after)
{
    JournalReaderSettings settings;
    settings.program = fake.program;
    settings.matches = {"SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10", "--since=yesterday"};
    settings.afterCursor = after;
    settings.restartDelay = std::chrono::milliseconds(10);
    return settings;
}

TEST(JournalReader, FromNowThenAfterTheLastEntryEachTimeTheChildEnds)
{
    FakeJournal fake;
    fake.Run(1, Entry("c1", "one") + Entry("c2", "two"), false);
    fake.Run(2, Entry("c3", "three"), true);
    host::LogCapture log;
    Taken taken;
    {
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
    EXPECT_EQ(fake.Args(2), "--follow\n--output=export\n--no-pager\n--quiet\n--after-cursor=c2\n--\n"
                            "SYSLOG_FACILITY=4\nSYSLOG_FACILITY=10\n--since=yesterday\n");
    EXPECT_EQ(fake.Runs(), 2);
    bool saidEnded = false;
    for (const auto& record : log.Records()) {
        saidEnded = saidEnded || record.message == "Journal reader ended, it is started again.[status=exit 3, after=c2]";
    }
    EXPECT_TRUE(saidEnded);
    EXPECT_EQ(kill(fake.Pid(2), 0), -1) << "the running child ends with the reader";
}

TEST(JournalReader, BrokenOrCutOutputStartsAgainAfterTheLastWholeEntry)
{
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
        JournalReader reader(Settings(fake, "c0"));
        ASSERT_TRUE(WaitFor([&] {
            reader.Poll(taken.Sink(), 1 << 20);
            return fake.Runs() == 2 && reader.LastCursor() == "c2";
        })) << c.what;
        EXPECT_EQ(taken.cursors, c.taken) << c.what;
        EXPECT_NE(fake.Args(2).find(std::string("--after-cursor=") + c.after + "\n"), std::string::npos) << c.what;
        if (c.stay) {
            EXPECT_EQ(kill(fake.Pid(1), 0), -1) << c.what << ": the broken child was ended";
        }
    }
}

TEST(JournalReader, AProgramThatCannotStartIsTriedAgainAndSaidOnce)
{
    FakeJournal fake;
    fake.Run(1, Entry("c1", "one"), true);
    JournalReaderSettings settings = Settings(fake, "");
    settings.program = fake.dir.File("later");
    host::LogCapture log;
    JournalReader reader(settings);
    Taken taken;
    auto said = [&log](const std::string& start) {
        size_t count = 0;
        for (const auto& record : log.Records()) {
            count += record.message.rfind(start, 0) == 0 ? 1 : 0;
        }
        return count;
    };
    int polls = 0;
    ASSERT_TRUE(WaitFor([&] {
        reader.Poll(taken.Sink(), 1 << 20);
        return ++polls > 200;
    }));
    EXPECT_FALSE(reader.Running());
    EXPECT_EQ(reader.Descriptor(), -1);
    EXPECT_EQ(said("Journal reader could not start.[program=" + settings.program + ", reason=No such file"), 1u)
        << "said once, however often it is tried";
    ASSERT_EQ(symlink(fake.program.c_str(), settings.program.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] {
        reader.Poll(taken.Sink(), 1 << 20);
        return taken.cursors.size() == 1;
    }));
    EXPECT_EQ(said("Journal reader starts again.[program=" + settings.program + ", failedStarts="), 1u);
    EXPECT_EQ(reader.Restarts(), 0u) << "a start that failed is no restart";
}

}  // namespace
