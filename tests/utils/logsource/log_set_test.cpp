#include "utils/logsource/log_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Lines by the file they came from, as the set hands them on.
class Collect : public LineSink {
public:
    explicit Collect(const LogSet& set) : set(set) {}
    bool Full(size_t) const override { return false; }
    void Add(const char* text, size_t length) override
    {
        lines[set.LastPath()].emplace_back(text, length);
        ++count;
    }
    std::map<std::string, std::vector<std::string>> lines;
    uint64_t count = 0;

private:
    const LogSet& set;
};

void Append(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "ae");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Reads until no file has anything, telling each batch's mark.
void Drain(LogSet& set, Collect& sink)
{
    set.Scan();
    while (set.ReadNext(sink)) {
        set.Reached(sink.count);
    }
}

struct SetFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::string Path(const std::string& name) const { return dir.File(name); }
};

TEST_F(SetFixture, FirstScanTakesTheEndAndLaterFilesFromTheirBeginning)
{
    dir.Write("a.log", "old a\n");
    LogSet set;
    set.SetPatterns({Path("*.log")});
    Collect sink(set);
    Drain(set, sink);
    EXPECT_EQ(sink.count, 0u);
    Append(Path("a.log"), "a1\n");
    dir.Write("b.log", "b0\nb1\n");  // appears after the start
    dir.Write("c.txt", "not matched\n");
    set.Scan(true);
    Drain(set, sink);
    EXPECT_EQ(sink.lines[Path("a.log")], (std::vector<std::string>{"a1"}));
    EXPECT_EQ(sink.lines[Path("b.log")], (std::vector<std::string>{"b0", "b1"}));
    EXPECT_EQ(sink.lines.count(Path("c.txt")), 0u);
}

TEST_F(SetFixture, UnmatchedPatternIsListedUntilAFileAppears)
{
    LogSet set;
    set.SetPatterns({Path("*.log"), Path("sub/*.log")});
    set.Scan(true);
    EXPECT_EQ(set.Unmatched().size(), 2u);
    dir.Write("x.log", "x\n");
    set.Scan(true);
    EXPECT_EQ(set.Unmatched(), (std::vector<std::string>{Path("sub/*.log")}));
}

TEST_F(SetFixture, RenameWithinThePatternKeepsThePlace)
{
    dir.Write("one.log", "before\n");
    LogSet set;
    set.SetPatterns({Path("*.log")});
    Collect sink(set);
    Drain(set, sink);
    Append(Path("one.log"), "l1\n");
    Drain(set, sink);
    ASSERT_EQ(rename(Path("one.log").c_str(), Path("two.log").c_str()), 0);
    Append(Path("two.log"), "l2\n");
    set.Scan(true);
    Drain(set, sink);
    std::vector<std::string> all;
    for (auto& file : sink.lines) {
        all.insert(all.end(), file.second.begin(), file.second.end());
    }
    EXPECT_EQ(all, (std::vector<std::string>{"l1", "l2"}));  // no line twice, none lost
    EXPECT_EQ(set.FileCount(), 1u);
}

// A pattern that matches the rotated name too: the lines of the renamed
// file go on under its new name, the new file is read from its beginning,
// and nothing is lost or read twice.
TEST_F(SetFixture, RotationThatThePatternAlsoMatchesLosesAndRepeatsNothing)
{
    dir.Write("app.log", "");
    LogSet set;
    set.SetPatterns({Path("app.log*")});
    Collect sink(set);
    Drain(set, sink);
    Append(Path("app.log"), "r1\nr2\n");
    ASSERT_EQ(rename(Path("app.log").c_str(), Path("app.log.1").c_str()), 0);
    dir.Write("app.log", "n1\n");
    set.Scan(true);
    Drain(set, sink);
    set.Scan(true);
    Drain(set, sink);
    EXPECT_EQ(sink.lines[Path("app.log.1")], (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(sink.lines[Path("app.log")], (std::vector<std::string>{"n1"}));
}

// More files with lines than open descriptors allowed: they take turns,
// every line once and in order, and the open count never passes the bound.
TEST_F(SetFixture, FilesTakeTurnsWithinMaxOpenFiles)
{
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        dir.Write("f" + std::to_string(i) + ".log", "");
    }
    LogSetLimits limits;
    limits.maxOpenFiles = 4;
    LogSet set(limits);
    set.SetPatterns({Path("f*.log")});
    Collect sink(set);
    Drain(set, sink);
    std::mt19937 random(7);
    std::map<std::string, std::vector<std::string>> written;
    for (int round = 0; round < 5; ++round) {
        for (int n = 0; n < 200; ++n) {
            std::string name = Path("f" + std::to_string(random() % kFiles) + ".log");
            std::string line = "line " + std::to_string(written[name].size());
            Append(name, line + "\n");
            written[name].push_back(line);
        }
        set.Scan(true);
        while (set.ReadNext(sink)) {
            set.Reached(sink.count);
            ASSERT_LE(set.OpenFiles(), limits.maxOpenFiles);
        }
    }
    EXPECT_EQ(sink.lines, written);
}

// Only `spare` descriptors left to open, for one test: the limit is set
// just above the highest one open, and the free numbers below it are held.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t spare)
    {
        int highest = 0;
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (struct dirent* entry = readdir(fds)) {
                highest = std::max(highest, atoi(entry->d_name));
            }
            closedir(fds);
        }
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit lower = saved;
        lower.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
        set = setrlimit(RLIMIT_NOFILE, &lower) == 0;
        for (int fd; set && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (fd > highest) {
                close(fd);
                break;
            }
            held.push_back(fd);
        }
    }
    ~DescriptorLimit()
    {
        for (int fd : held) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool set = false;

private:
    struct rlimit saved {};
    std::vector<int> held;
};

// Fewer descriptors than maxOpenFiles: the files take turns within what
// the process may open, as within the bound. (Once the files read first
// held every descriptor, each later open waited for good and the files
// already open behind it were never read again.)
TEST_F(SetFixture, FewerDescriptorsThanMaxOpenFilesStillReadsEveryFile)
{
    constexpr int kFiles = 40;
    constexpr rlim_t kSpare = 12;
    for (int i = 0; i < kFiles; ++i) {
        dir.Write("d" + std::to_string(i) + ".log", "");
    }
    LogSet set;  // maxOpenFiles far above the limit below
    set.SetPatterns({Path("d*.log")});
    Collect sink(set);
    Drain(set, sink);
    DescriptorLimit limit(kSpare);
    ASSERT_TRUE(limit.set);
    std::map<std::string, std::vector<std::string>> written;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            std::string name = Path("d" + std::to_string(i) + ".log");
            std::string line = "line " + std::to_string(round);
            Append(name, line + "\n");
            written[name].push_back(line);
        }
        set.Scan(true);
        ASSERT_TRUE(testsupport::WaitFor([&] {
            while (set.ReadNext(sink)) {
                set.Reached(sink.count);
            }
            return sink.count == static_cast<uint64_t>((round + 1) * kFiles);
        }, std::chrono::seconds(30))) << "lines read: " << sink.count;
        EXPECT_LT(set.OpenFiles(), kSpare);
    }
    EXPECT_EQ(sink.lines, written);
}

// Deleted, or renamed out of the pattern, with lines not yet read: they
// come from the descriptor held open, then the file is dropped.
TEST_F(SetFixture, FileGoneFromItsPathIsReadToItsEndThenDropped)
{
    dir.Write("gone.log", "");
    dir.Write("moved.log", "");
    dir.Write("kept.log", "");
    LogSet set;
    set.SetPatterns({Path("*.log")});
    Collect sink(set);
    Drain(set, sink);
    Append(Path("gone.log"), "g1\n");
    Append(Path("moved.log"), "m1\n");
    Drain(set, sink);  // both open now
    Append(Path("gone.log"), "g2\ng3\n");
    Append(Path("moved.log"), "m2\n");
    ASSERT_EQ(unlink(Path("gone.log").c_str()), 0);
    ASSERT_EQ(rename(Path("moved.log").c_str(), Path("moved.old").c_str()), 0);
    std::vector<FollowPosition> places;
    for (int i = 0; i < 3; ++i) {
        set.Scan(true);
        Drain(set, sink);
        set.SafePlaces(sink.count, places);  // every line handed on is safe
    }
    EXPECT_EQ(sink.lines[Path("gone.log")], (std::vector<std::string>{"g1", "g2", "g3"}));
    EXPECT_EQ(sink.lines[Path("moved.log")], (std::vector<std::string>{"m1", "m2"}));
    set.SafePlaces(sink.count, places);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].path, Path("kept.log"));
}

// The places saved are never past a line that is not safe, and a new set
// that resumes from them reads on from there.
TEST_F(SetFixture, SafePlacesResumeWhereTheSafeLinesEnd)
{
    dir.Write("s.log", "");
    std::vector<FollowPosition> places;
    {
        LogSet set;
        set.SetPatterns({Path("s.log")});
        Collect sink(set);
        Drain(set, sink);
        Append(Path("s.log"), "s1\n");
        Drain(set, sink);
        const uint64_t safe = sink.count;
        Append(Path("s.log"), "s2\n");
        Drain(set, sink);
        set.SafePlaces(safe, places);  // s2 handed on, not yet safe
    }
    LogSet again;
    again.Resume(places);
    again.SetPatterns({Path("s.log")});
    Collect sink(again);
    Drain(again, sink);
    EXPECT_EQ(sink.lines[Path("s.log")], (std::vector<std::string>{"s2"}));
}

// A saved place inside a line is taken up at the next line start here too,
// one file's place apart from the others.
TEST_F(SetFixture, PlaceInsideALineResumesAtTheNextLineStart)
{
    dir.Write("a.log", "a-0\n");
    dir.Write("b.log", "b-0\n");
    std::vector<FollowPosition> places;
    {
        LogSet set;
        set.SetPatterns({Path("*.log")});
        Collect sink(set);
        Drain(set, sink);
        set.SafePlaces(sink.count, places);
    }
    ASSERT_EQ(places.size(), 2u);
    for (FollowPosition& place : places) {
        if (place.path == Path("a.log")) {
            place.offset = 2;  // inside "a-0"
        }
    }
    Append(Path("a.log"), "a-1\n");
    Append(Path("b.log"), "b-1\n");
    LogSet again;
    again.Resume(places);
    again.SetPatterns({Path("*.log")});
    Collect sink(again);
    Drain(again, sink);
    EXPECT_EQ(sink.lines[Path("a.log")], (std::vector<std::string>{"a-1"}));
    EXPECT_EQ(sink.lines[Path("b.log")], (std::vector<std::string>{"b-1"}));
}

TEST_F(SetFixture, PlainPathMissingAtTheStartIsReadFromItsBeginning)
{
    LogSet set;
    set.SetPatterns({Path("later.log")});
    Collect sink(set);
    Drain(set, sink);
    EXPECT_TRUE(set.Unmatched().empty());
    dir.Write("later.log", "first\n");
    set.Scan(true);
    Drain(set, sink);
    EXPECT_EQ(sink.lines[Path("later.log")], (std::vector<std::string>{"first"}));
}

// With inotify, a change wakes the caller and a new name in a pattern's
// directory is found without waiting for a rescan.
TEST_F(SetFixture, InotifyWakesOnAppendAndFindsNewNames)
{
    dir.Write("w.log", "");
    InotifyLimit limit;
    ASSERT_TRUE(limit.SetLimit(50));
    std::atomic<int> wakes{0};
    LogSetLimits limits;
    limits.rescanInterval = std::chrono::hours(1);
    LogSet set(limits);
    set.SetPatterns({Path("*.log")});
    ASSERT_TRUE(set.Watch(&limit, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &wakes));
    Collect sink(set);
    Drain(set, sink);
    // The watch is made on the watcher's thread: append until it reports.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        Append(Path("w.log"), "w\n");
        return wakes.load() > 0;
    }, std::chrono::seconds(30)));
    Drain(set, sink);
    EXPECT_FALSE(sink.lines[Path("w.log")].empty());
    dir.Write("new.log", "hello\n");
    ASSERT_TRUE(testsupport::WaitFor([&] {
        Drain(set, sink);
        return !sink.lines[Path("new.log")].empty();
    }, std::chrono::seconds(30)));
    EXPECT_EQ(sink.lines[Path("new.log")], (std::vector<std::string>{"hello"}));
}

// The file that takes a followed path in a rotation gets its own watch
// only in the watcher's next cycle, which reports nothing: a line written to
// it at once must still come at the next pass, not at the next rescan.
TEST_F(SetFixture, LineWrittenRightAfterARotationComesWithoutARescan)
{
    const std::string path = Path("r.log");
    dir.Write("r.log", "");
    InotifyLimit limit;
    ASSERT_TRUE(limit.SetLimit(50));
    std::atomic<int> wakes{0};
    LogSetLimits limits;
    limits.rescanInterval = std::chrono::hours(1);
    LogSet set(limits);
    set.SetPatterns({path});
    ASSERT_TRUE(set.Watch(&limit, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &wakes));
    Collect sink(set);
    Drain(set, sink);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        Append(path, "w\n");
        return wakes.load() > 0;
    }, std::chrono::seconds(30)));
    Drain(set, sink);
    const size_t before = sink.lines[path].size();
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        Append(path, "after " + std::to_string(i) + "\n");  // a new file, written at once
        ASSERT_TRUE(testsupport::WaitFor([&] {
            Drain(set, sink);
            return sink.lines[path].size() == before + i + 1;
        }, std::chrono::seconds(10))) << "the line after rotation " << i;
        EXPECT_EQ(sink.lines[path].back(), "after " + std::to_string(i));
    }
}

// Watch after the first scan, as a caller that saves the first places
// before it watches does: the patterns' directories are watched at once (a
// new name is found without a rescan), and a line written before the
// watcher made a file's watch comes too.
TEST_F(SetFixture, WatchAfterTheFirstScanMissesNothingUntilTheRescan)
{
    dir.Write("old.log", "");
    InotifyLimit limit;
    ASSERT_TRUE(limit.SetLimit(50));
    LogSetLimits limits;
    limits.rescanInterval = std::chrono::hours(1);
    LogSet set(limits);
    set.SetPatterns({Path("*.log"), Path("plain.log")});
    Collect sink(set);
    Drain(set, sink);
    ASSERT_TRUE(set.Watch(&limit, [](void*) {}, nullptr));
    Append(Path("old.log"), "old\n");
    dir.Write("new.log", "new\n");
    dir.Write("plain.log", "plain\n");
    EXPECT_TRUE(testsupport::WaitFor([&] {
        Drain(set, sink);
        return sink.count == 3;
    }, std::chrono::seconds(10))) << "lines read: " << sink.count;
    EXPECT_EQ(sink.lines[Path("old.log")], (std::vector<std::string>{"old"}));
    EXPECT_EQ(sink.lines[Path("new.log")], (std::vector<std::string>{"new"}));
    EXPECT_EQ(sink.lines[Path("plain.log")], (std::vector<std::string>{"plain"}));
}

}  // namespace
