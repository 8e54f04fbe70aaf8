#include "utils/file/log_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using testsupport::Shell;

void Append(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

std::string Numbered(const std::string& prefix, int from, int to)
{
    std::string text;
    for (int i = from; i < to; ++i) {
        text += prefix + std::to_string(i) + "\n";
    }
    return text;
}

Lines NumberedLines(const std::string& prefix, int from, int to)
{
    Lines lines;
    for (int i = from; i < to; ++i) {
        lines.push_back(prefix + std::to_string(i));
    }
    return lines;
}

std::string Quote(const std::string& path)
{
    std::string quoted = "'";
    for (char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

size_t Entries(const std::string& dir)
{
    size_t count = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    if (d != nullptr) {
        closedir(d);
    }
    return count;
}

class LogWatcherTest : public ::testing::Test {
protected:
    Lines Read(bool expectOk = true)
    {
        Lines lines;
        EXPECT_EQ(watcher.ReadNewLines(lines), expectOk);
        return lines;
    }

    testsupport::TempDir dir;
    LogWatcher watcher;
};

TEST_F(LogWatcherTest, StartsAtTheEndOfAnExistingFile)
{
    std::string path = dir.Write("app.log", std::string(999, 'o') + "\n");
    watcher.SetPath(path);
    EXPECT_EQ(Read(), Lines{});
    Append(path, "a\nb\n");
    EXPECT_EQ(Read(), (Lines{"a", "b"}));
    EXPECT_EQ(Read(), Lines{});
}

TEST_F(LogWatcherTest, EmptyFileIsReadFromItsFirstByte)
{
    std::string path = dir.Write("empty.log", "");
    watcher.SetPath(path);
    Append(path, "first\nsecond\n");
    EXPECT_EQ(Read(), (Lines{"first", "second"}));
}

TEST_F(LogWatcherTest, MissingPathIsRefusedUntilSet)
{
    host::LogCapture log;
    watcher.SetPath(dir.File("absent.log"));
    EXPECT_TRUE(log.Contains("Get file real path failed.", 2));
    EXPECT_EQ(Read(false), Lines{});
    EXPECT_TRUE(log.Contains("Invalid log path.", 1));
    watcher.SetPath("");
    EXPECT_EQ(log.Count("Invalid log path.", 1), 2u);

    std::string path = dir.Write("absent.log", "old\n");
    watcher.SetPath(path);
    Append(path, "new\n");
    EXPECT_EQ(Read(), Lines{"new"});
}

TEST_F(LogWatcherTest, FileThatVanishesIsReportedAndPositionKept)
{
    std::string path = dir.Write("gone.log", "a\n");
    watcher.SetPath(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    host::LogCapture log;
    EXPECT_EQ(Read(false), Lines{});
    EXPECT_TRUE(log.Contains(
        "Failed to get stat of log file.[filePath=" + path + " errorStr=No such file or directory]", 2));
}

TEST_F(LogWatcherTest, LinesAreSplitAtLineFeedsOnly)
{
    struct Case {
        const char* what;
        std::string written;
        Lines expected;
    } cases[] = {
        {"carriage return stays", "dos\r\n", {"dos\r"}},
        {"zero bytes stay in the line", std::string("a\0b\n\0\n", 6), {std::string("a\0b", 3), std::string(1, '\0')}},
        {"empty lines", "\n\nx\n", {"", "", "x"}},
        {"exactly a piece", std::string(4095, 'p') + "\n", {std::string(4095, 'p')}},
        {"one byte over a piece", std::string(4096, 'q') + "\nz\n", {std::string(4095, 'q'), "q", "z"}},
        {"many pieces", std::string(10000, 'r') + "\nend\n",
         {std::string(4095, 'r'), std::string(4095, 'r'), std::string(1810, 'r'), "end"}},
    };
    for (const Case& c : cases) {
        std::string path = dir.Write(std::string("split-") + std::to_string(&c - cases) + ".log", "");
        LogWatcher w;
        w.SetPath(path);
        Append(path, c.written);
        Lines lines;
        EXPECT_TRUE(w.ReadNewLines(lines));
        EXPECT_EQ(lines, c.expected) << c.what;
    }
}

TEST_F(LogWatcherTest, PartialLastLineWaitsForItsLineFeed)
{
    std::string path = dir.Write("partial.log", "");
    watcher.SetPath(path);
    Append(path, "whole\npar");
    EXPECT_EQ(Read(), Lines{"whole"});
    EXPECT_EQ(Read(), Lines{});
    Append(path, "tial");
    EXPECT_EQ(Read(), Lines{});
    Append(path, "\nnext\n");
    EXPECT_EQ(Read(), (Lines{"partial", "next"}));

    // A long line still being written: whole pieces go out, the rest waits.
    Append(path, std::string(5000, 'L'));
    EXPECT_EQ(Read(), Lines{std::string(4095, 'L')});
    Append(path, "L\n");
    EXPECT_EQ(Read(), Lines{std::string(906, 'L')});
}

TEST_F(LogWatcherTest, TruncationThatKeepsTheHeadContinuesAtTheNewEnd)
{
    std::string path = dir.Write("trunc.log", Numbered("line-with-some-length-", 0, 40));
    watcher.SetPath(path);
    Append(path, "unread\n");
    ASSERT_EQ(truncate(path.c_str(), 300), 0);
    host::LogCapture log;
    EXPECT_EQ(Read(), Lines{});
    EXPECT_TRUE(log.Contains("Log is truncated.", 1));
    Append(path, "\nafter\n");
    EXPECT_EQ(Read(), (Lines{"", "after"}));
}

// How a log can be rotated between two reads.
enum class Rotation { Rename, RenameGzip, CopyTruncate, RenameGzipBesideUnrelatedPlain };

struct RotationCase {
    const char* what;
    Rotation how;
    bool shortLog;       // shorter than the 128-byte head
    bool newOutgrowsOld; // the new file passes the old position before the read
};

void PrintTo(const RotationCase& c, std::ostream* os)
{
    *os << c.what;
}

class LogRotationTest : public LogWatcherTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotationTest, UnreadRestComesFromTheRotatedCopyThenTheNewFile)
{
    const RotationCase& c = GetParam();
    std::string path = dir.File("my app $(touch pwned);'x'.log");
    Append(path, c.shortLog ? "s0\n" : Numbered("old-line-", 0, 20));
    watcher.SetPath(path);
    Append(path, "old-a\nold-b\n");
    EXPECT_EQ(Read(), (Lines{"old-a", "old-b"}));
    Append(path, "unread-1\nunread-2");  // the last line is finished in the copy only

    std::string unrelated = "someone else's file\n";
    switch (c.how) {
    case Rotation::Rename:
        Append(path, "\n");
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        break;
    case Rotation::RenameGzipBesideUnrelatedPlain:
        ASSERT_EQ(rename(path.c_str(), (path + ".1x").c_str()), 0);
        Append(path + ".1x", "\n");
        ASSERT_EQ(Shell("gzip -c " + Quote(path + ".1x") + " > " + Quote(path + ".1.gz") + " && rm " +
                        Quote(path + ".1x")),
                  0);
        Append(path + ".1", unrelated);
        break;
    case Rotation::RenameGzip:
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        Append(path + ".1", "\n");
        ASSERT_EQ(Shell("gzip " + Quote(path + ".1")), 0);
        break;
    case Rotation::CopyTruncate:
        Append(path, "\n");
        ASSERT_EQ(Shell("cp " + Quote(path) + " " + Quote(path + ".1") + " && : > " + Quote(path)), 0);
        break;
    }
    std::string fresh = c.newOutgrowsOld ? Numbered("new-", 0, 200) : "new-0\n";
    Append(path, fresh);

    host::LogCapture log;
    EXPECT_EQ(Read(), (Lines{"unread-1", "unread-2"}));
    EXPECT_TRUE(log.Contains("Log is rotated, now start from the beginning", 1));
    EXPECT_EQ(Read(), c.newOutgrowsOld ? NumberedLines("new-", 0, 200) : Lines{"new-0"});
    EXPECT_EQ(Read(), Lines{});

    EXPECT_EQ(Shell("test -e " + Quote(dir.File("pwned"))), 1);
    if (c.how == Rotation::RenameGzip) {
        EXPECT_EQ(Shell("test -f " + Quote(path + ".1.gz") + " && test ! -e " + Quote(path + ".1")), 0);
    }
    if (c.how == Rotation::RenameGzipBesideUnrelatedPlain) {
        EXPECT_EQ(testsupport::ReadAll(path + ".1"), unrelated);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, LogRotationTest,
    ::testing::Values(RotationCase{"rename", Rotation::Rename, false, false},
                      RotationCase{"rename, new file outgrew", Rotation::Rename, false, true},
                      RotationCase{"rename, short log", Rotation::Rename, true, true},
                      RotationCase{"gzip", Rotation::RenameGzip, false, false},
                      RotationCase{"gzip, new file outgrew", Rotation::RenameGzip, false, true},
                      RotationCase{"gzip, short log", Rotation::RenameGzip, true, false},
                      RotationCase{"gzip beside unrelated .1", Rotation::RenameGzipBesideUnrelatedPlain, false, true},
                      RotationCase{"copy and truncate", Rotation::CopyTruncate, false, false},
                      RotationCase{"copy and truncate, rewritten past", Rotation::CopyTruncate, false, true},
                      RotationCase{"copy and truncate, short log", Rotation::CopyTruncate, true, false}));

// The followed file stays open between calls: whatever becomes of the
// rotated copy's name before the next call, its unread rest is read.
// Once a rotation's rest is handed on, a caller that waits on HasMoreLines
// learns at once that the new file already holds a line, whichever way the
// log was rotated and wherever the rest came from.
TEST_F(LogWatcherTest, MoreLinesAreToldWhenTheNewFileHoldsALineAfterTheRest)
{
    enum class Rotation { Rename, CopyAndTruncate, CopyAndTruncateCompressed };
    struct Case {
        const char* what;
        Rotation rotation;
        std::string newFile;  // in the new file when the rest is read
        bool more;
        Lines next;  // what the following call gives
    } cases[] = {
        {"renamed, a line waits", Rotation::Rename, "n-0\n", true, {"n-0"}},
        {"renamed, a piece of a long line waits", Rotation::Rename, std::string(LINE_PIECE_SIZE + 1, 'n'), true,
         {std::string(LINE_PIECE_SIZE, 'n')}},
        {"renamed, only a partial line", Rotation::Rename, "n-", false, {}},
        {"renamed, the new file empty", Rotation::Rename, "", false, {}},
        {"copied to .1 and truncated", Rotation::CopyAndTruncate, "n-0\n", true, {"n-0"}},
        {"copied to .1.gz and truncated", Rotation::CopyAndTruncateCompressed, "n-0\n", true, {"n-0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir caseDir;
        std::string path = caseDir.Write("app.log", Numbered("first-", 0, 20));
        LogWatcher w;
        w.SetPath(path);
        Append(path, "rest\n");
        if (c.rotation == Rotation::Rename) {
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        } else {
            ASSERT_EQ(Shell("cp " + Quote(path) + " " + Quote(path + ".1")), 0);
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            if (c.rotation == Rotation::CopyAndTruncateCompressed) {
                ASSERT_EQ(Shell("gzip " + Quote(path + ".1")), 0);
            }
        }
        Append(path, c.newFile);
        Lines got;
        ASSERT_TRUE(w.ReadNewLines(got));
        EXPECT_EQ(got, Lines{"rest"});
        EXPECT_EQ(w.HasMoreLines(), c.more);
        Lines next;
        ASSERT_TRUE(w.ReadNewLines(next));
        EXPECT_EQ(next, c.next);
        EXPECT_FALSE(w.HasMoreLines());
    }
}

TEST_F(LogWatcherTest, RotatedCopyGoneByNameStillGivesItsRest)
{
    struct Case {
        const char* what;
        const char* after;  // shell commands run in the log's directory after the rename to a.log.1
        Lines between;      // lines of newer copies, read after the rest and before the new file
    } cases[] = {
        {"renamed away", "mv a.log.1 a.log.2", {}},
        {"replaced", "echo someone else > other && mv other a.log.1", {}},
        {"removed", "rm a.log.1", {}},
        {"compressed, then removed", "gzip a.log.1 && rm a.log.1.gz", {}},
        // The followed file is now a.log.2: a.log.1 was rotated after it and
        // never seen, so it comes next.
        {"renamed again and the next rotation's copy in its place", "mv a.log.1 a.log.2 && printf 'x\\n' > a.log.1",
         {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir here;
        std::string path = here.Write("a.log", Numbered("old-", 0, 20));
        LogWatcher w;
        w.SetPath(path);
        Append(path, "unread-1\nunread-2\npartial");
        Lines got;
        ASSERT_TRUE(w.ReadNewLines(got));
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        ASSERT_EQ(Shell("cd " + Quote(here.Path()) + " && " + c.after), 0);
        Append(path, "new-0\n");
        host::LogCapture log;
        for (int call = 0; call < 3; ++call) {
            ASSERT_TRUE(w.ReadNewLines(got));
        }
        Lines expected{"unread-1", "unread-2", "partial"};
        expected.insert(expected.end(), c.between.begin(), c.between.end());
        expected.push_back("new-0");
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(log.Contains("Log is rotated, now start from the beginning", 1));
    }
}

// Cut in place, the followed file holds no rest: only a copy by name can.
TEST_F(LogWatcherTest, RotatedCopyWithAnotherHeadGivesNothing)
{
    std::string path = dir.Write("other.log", Numbered("mine-", 0, 30));
    watcher.SetPath(path);
    Append(path, "lost\n");
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    Append(path + ".1", Numbered("theirs-", 0, 30));
    Append(path, "n\n");
    EXPECT_EQ(Read(), Lines{});
    EXPECT_EQ(Read(), Lines{"n"});
}

TEST_F(LogWatcherTest, FailedDecompressionTouchesNoFileOfTheUser)
{
    std::string path = dir.Write("bad.log", Numbered("l-", 0, 30));
    watcher.SetPath(path);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    Append(path + ".1.gz", std::string("\x1f\x8b not really gzip", 18));
    Append(path + ".1", "keep me\n");
    Append(path, "n\n");
    host::LogCapture log;
    EXPECT_EQ(Read(), Lines{});
    EXPECT_TRUE(log.Contains("Failed to decompress file.[file=" + path + ".1.gz]", 2));
    EXPECT_EQ(testsupport::ReadAll(path + ".1"), "keep me\n");
    EXPECT_EQ(Read(), Lines{"n"});
}

TEST_F(LogWatcherTest, ResetOffsetSkipsToTheEnd)
{
    std::string path = dir.Write("reset.log", "");
    watcher.SetPath(path);
    Append(path, "skipped\n");
    watcher.ResetOffset();
    EXPECT_EQ(Read(), Lines{});
    Append(path, "seen\n");
    EXPECT_EQ(Read(), Lines{"seen"});
}

TEST_F(LogWatcherTest, FileReplacedAfterResetOffsetIsFollowedFromItsStart)
{
    // A rename over the path gives a new inode for certain; a delete and
    // create may get the freed one back.
    for (bool renameOver : {false, true}) {
        SCOPED_TRACE(renameOver ? "renamed over the path" : "deleted and made again");
        testsupport::TempDir here;
        std::string path = here.Write("replaced.log", Numbered("old-", 0, 20));
        LogWatcher w;
        w.SetPath(path);
        Append(path, "seen\n");
        Lines got;
        ASSERT_TRUE(w.ReadNewLines(got));
        EXPECT_EQ(got, Lines{"seen"});
        w.ResetOffset();
        if (renameOver) {
            std::string fresh = here.Write("fresh.tmp", "fresh-1\nfresh-2\n");
            ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
            Append(path, "fresh-1\nfresh-2\n");
        }
        got.clear();
        ASSERT_TRUE(w.ReadNewLines(got));
        ASSERT_TRUE(w.ReadNewLines(got));
        EXPECT_EQ(got, (Lines{"fresh-1", "fresh-2"}));
        Append(path, "more\n");
        got.clear();
        ASSERT_TRUE(w.ReadNewLines(got));
        EXPECT_EQ(got, Lines{"more"});
    }
}

// Cut and written again to the very size of the position, with other first
// bytes: only the modification time shows that it changed.
TEST_F(LogWatcherTest, FileRewrittenInPlaceToTheSameSizeIsReadAgain)
{
    std::string before = Numbered("before-", 0, 30);
    std::string after = Numbered("AFTER--", 0, 30);
    ASSERT_EQ(before.size(), after.size());
    std::string path = dir.Write("same-size.log", before);
    watcher.SetPath(path);
    EXPECT_EQ(Read(), Lines{});
    struct stat old;
    ASSERT_EQ(stat(path.c_str(), &old), 0);
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << after;
    }
    struct timespec times[2] = {old.st_atim, old.st_mtim};
    times[1].tv_sec += 2;  // a new modification time, whatever the clock's grain
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, old.st_ino);
    ASSERT_EQ(now.st_size, old.st_size);
    Lines got = Read();
    for (const std::string& line : Read()) {
        got.push_back(line);
    }
    EXPECT_EQ(got, NumberedLines("AFTER--", 0, 30));
}

// A file of the same inode number on another file system (a tmpfs mounted in
// the log's place, in a private mount namespace) is another file: read from
// its beginning, though it begins with the same bytes and is longer than the
// position.
TEST(LogWatcherIdentity, SameInodeOnAnotherFileSystemIsAnotherFile)
{
    testsupport::TempDir dir;
    std::string mountPoint = dir.File("logs");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const std::string head = std::string(200, 'H') + "\n";
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("zedo-a", mountPoint.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            _exit(77);
        }
        std::string path = mountPoint + "/app.log";
        Append(path, head + "a-0\n");
        LogWatcher w;
        w.SetPath(path);
        Append(path, "a-1\n");
        Lines got;
        if (!w.ReadNewLines(got) || got != Lines{"a-1"}) {
            _exit(1);
        }
        struct stat first;
        (void)stat(path.c_str(), &first);
        // The follower holds the first file open: its file system stays, and
        // the second gets another device number.
        if (umount2(mountPoint.c_str(), MNT_DETACH) != 0 ||
            mount("zedo-b", mountPoint.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            _exit(77);
        }
        Append(path, head + Numbered("b-", 0, 10));
        struct stat second;
        (void)stat(path.c_str(), &second);
        if (second.st_ino != first.st_ino || second.st_dev == first.st_dev) {
            _exit(78);  // the kernel numbered them otherwise: nothing to show
        }
        got.clear();
        for (int call = 0; call < 3; ++call) {
            (void)w.ReadNewLines(got);
        }
        Lines expected = NumberedLines("b-", 0, 10);
        expected.insert(expected.begin(), std::string(200, 'H'));
        _exit(got == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
        GTEST_SKIP() << "no private mount namespace with two tmpfs of the same inode numbers here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A symbolic link at the followed path, in a sticky world-writable
// directory: followed only where the kernel's protected-symlinks rule would
// follow it (the link owned by the follower or by the directory's owner),
// whatever the kernel's own setting.
TEST_F(LogWatcherTest, SymlinkInAStickyDirectoryIsFollowedOnlyUnderTheRule)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a link to another user";
    }
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* what;
        uid_t linkOwner;
        bool plantedBeforeSetPath;  // else it replaces the followed file later
        bool followed;
    } cases[] = {
        {"another user's link, there at SetPath", NOBODY, true, false},
        {"another user's link, put in place of the log", NOBODY, false, false},
        {"our own link, there at SetPath", 0, true, true},
        {"our own link, put in place of the log", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir here;
        std::string secret = here.Write("secret", "root only 1\nroot only 2\n");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        std::string shared = here.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = shared + "/app.log";
        auto plant = [&] {
            ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.linkOwner, c.linkOwner), 0);
        };
        LogWatcher w;
        host::LogCapture log;
        Lines got;
        if (c.plantedBeforeSetPath) {
            plant();
            w.SetPath(path);
        } else {
            Append(path, "mine\n");
            w.SetPath(path);
            ASSERT_EQ(unlink(path.c_str()), 0);
            plant();
        }
        for (int call = 0; call < 3; ++call) {
            (void)w.ReadNewLines(got);
        }
        Append(secret, "root only 3\n");
        (void)w.ReadNewLines(got);
        const std::string refusal = "Refused to follow log file.[logPath=" + path +
                                    " reason=symbolic link in a shared directory owned by another user]";
        bool refused = log.Contains(refusal, 2);
        EXPECT_EQ(refused, !c.followed);
        if (c.followed) {
            EXPECT_EQ(got, c.plantedBeforeSetPath ? Lines{"root only 3"}
                                                  : (Lines{"root only 1", "root only 2", "root only 3"}));
        } else {
            EXPECT_EQ(got, Lines{});
            EXPECT_EQ(log.Count(refusal, 2), 1u);  // once, not at every call
        }
    }
}

// Kinds of file another user can put where the follower expects a regular
// one. Each is made at a path that is free.
enum class Special { Fifo, Socket, Directory };

struct SpecialCase {
    const char* what;
    Special kind;
    bool atRotatedCopy;  // in place of <path>.1 rather than of the log
};

void PrintTo(const SpecialCase& c, std::ostream* os)
{
    *os << c.what;
}

class LogSpecialFileTest : public LogWatcherTest, public ::testing::WithParamInterface<SpecialCase> {
protected:
    void Make(Special kind, const std::string& at)
    {
        switch (kind) {
        case Special::Fifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
            break;
        case Special::Directory:
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
            break;
        case Special::Socket: {
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(at.size(), sizeof(address.sun_path));
            (void)strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            break;
        }
        }
        special = at;
    }
    void TearDown() override
    {
        if (listener != -1) {
            (void)close(listener);
        }
    }
    // A read that must not block; one still blocked after two seconds is
    // released by opening the FIFO's other end and counted as a failure.
    Lines PromptRead()
    {
        Lines lines;
        std::packaged_task<void()> task([&] { (void)watcher.ReadNewLines(lines); });
        std::future<void> done = task.get_future();
        std::thread runner(std::move(task));
        bool prompt = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        int writer = prompt ? -1 : open(special.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        runner.join();
        if (writer != -1) {
            (void)close(writer);
        }
        EXPECT_TRUE(prompt) << "the read blocked";
        return lines;
    }

    std::string special;
    int listener = -1;
};

TEST_P(LogSpecialFileTest, IsLoggedAndNeverBlocks)
{
    const SpecialCase& c = GetParam();
    // A short directory name keeps the socket's path within its limit.
    std::string path = dir.Write("s.log", Numbered("old-", 0, 20));
    watcher.SetPath(path);
    Append(path, "unread\n");
    std::string target = c.atRotatedCopy ? path + ".1" : path;
    if (c.atRotatedCopy) {
        ASSERT_EQ(truncate(path.c_str(), 0), 0);  // cut in place: the rest is looked for by name
    } else {
        ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0);
    }
    Make(c.kind, target);
    if (c.atRotatedCopy) {
        Append(path, "new-0\n");
    }

    host::LogCapture log;
    EXPECT_EQ(PromptRead(), Lines{});
    EXPECT_TRUE(log.Contains("Fail to open log file.[logPath=" + target + "]", 2));
    if (c.atRotatedCopy) {
        EXPECT_TRUE(log.Contains("Log is rotated, now start from the beginning", 1));
        EXPECT_EQ(PromptRead(), Lines{"new-0"});
        return;
    }
    // A regular file back at the path is followed from its start, after the
    // rest of the file held open.
    EXPECT_EQ(PromptRead(), Lines{});
    if (c.kind == Special::Directory) {
        ASSERT_EQ(rmdir(target.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
    Append(path, "back\n");
    Lines got = PromptRead();
    for (const std::string& line : PromptRead()) {
        got.push_back(line);
    }
    EXPECT_EQ(got, (Lines{"unread", "back"}));
}

INSTANTIATE_TEST_SUITE_P(
    SpecialFiles, LogSpecialFileTest,
    ::testing::Values(SpecialCase{"FIFO as the log", Special::Fifo, false},
                      SpecialCase{"socket as the log", Special::Socket, false},
                      SpecialCase{"directory as the log", Special::Directory, false},
                      SpecialCase{"FIFO as the rotated copy", Special::Fifo, true},
                      SpecialCase{"socket as the rotated copy", Special::Socket, true},
                      SpecialCase{"directory as the rotated copy", Special::Directory, true}));

TEST_F(LogWatcherTest, FifoAtSetPathIsLoggedAndNeverBlocks)
{
    std::string path = dir.File("fifo.log");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    host::LogCapture log;
    auto done = std::async(std::launch::async, [this, &path] {
        watcher.SetPath(path);
        Lines lines;
        watcher.ReadNewLines(lines);
        return lines;
    });
    bool prompt = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!prompt) {
        (void)close(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(done.get(), Lines{});
    EXPECT_TRUE(log.Contains("Fail to open log file.[logPath=" + path + "]", 2));
}

// Writes a gzip file of what make produces, chunk after chunk, in memory.
void WriteGzip(const std::string& path, const std::function<bool(std::string&)>& make)
{
    gzFile out = gzopen(path.c_str(), "wb1");
    ASSERT_NE(out, nullptr);
    std::string chunk;
    while (make(chunk)) {
        ASSERT_EQ(gzwrite(out, chunk.data(), static_cast<unsigned>(chunk.size())), static_cast<int>(chunk.size()));
        chunk.clear();
    }
    ASSERT_EQ(gzclose(out), Z_OK);
}

// Reads until the follower has nothing more waiting; checks each call's
// bound and counts the calls.
Lines ReadAllBatches(LogWatcher& w, size_t& calls)
{
    Lines all;
    calls = 0;
    do {
        Lines batch;
        EXPECT_TRUE(w.ReadNewLines(batch));
        size_t bytes = 0;
        for (const std::string& line : batch) {
            bytes += line.size();
        }
        EXPECT_LE(batch.size(), BATCH_MAX_LINES);
        EXPECT_LE(bytes, BATCH_MAX_BYTES);
        all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        ++calls;
    } while (w.HasMoreLines() && calls < 10000);
    return all;
}

// Where a large unread block lies when the follower reads it.
enum class Backlog { Live, PlainCopy, CompressedCopy };

TEST_F(LogWatcherTest, LargeBacklogArrivesWholeAndInOrderAcrossBoundedCalls)
{
    struct Case {
        const char* what;
        Backlog where;
        int lines;
        size_t width;
    } cases[] = {
        {"many short lines in the live file", Backlog::Live, 40000, 10},
        {"many long lines in the live file", Backlog::Live, 1500, 4000},
        {"many short lines in <path>.1", Backlog::PlainCopy, 40000, 10},
        {"many long lines in <path>.1.gz", Backlog::CompressedCopy, 1500, 4000},
        {"many short lines in <path>.1.gz", Backlog::CompressedCopy, 40000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir here;
        std::string path = here.Write("big.log", Numbered("start-", 0, 10));
        LogWatcher w;
        w.SetPath(path);
        Lines expected;
        std::string text;
        for (int i = 0; i < c.lines; ++i) {
            std::string line = std::to_string(i) + "-";
            line.resize(c.width, static_cast<char>('a' + i % 26));
            expected.push_back(line);
            text += line + "\n";
        }
        Append(path, text);
        if (c.where != Backlog::Live) {
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            if (c.where == Backlog::CompressedCopy) {
                ASSERT_EQ(Shell("gzip " + Quote(path + ".1")), 0);
            }
            Append(path, "new\n");
        }
        host::LogCapture log;
        size_t calls = 0;
        if (c.where != Backlog::Live) {
            expected.push_back("new");  // the new file follows at once: more is told waiting
        }
        EXPECT_EQ(ReadAllBatches(w, calls), expected);
        EXPECT_GT(calls, 1u);
        if (c.where != Backlog::Live) {
            EXPECT_EQ(log.Count("Log is rotated, now start from the beginning", 1), 1u);
            EXPECT_EQ(ReadAllBatches(w, calls), Lines{});
        }
    }
}

// A log followed from past one call's inflate budget, then copied to a .gz
// and cut: passing over what was read takes more than one call, with nothing
// lost. The data are mostly zeros (a sparse file), cheap to compress.
TEST_F(LogWatcherTest, CompressedCopyWhoseReadPartExceedsOneCallsBudget)
{
    const uint64_t readPart = INFLATE_MAX_PER_CALL + INFLATE_MAX_PER_CALL / 8;
    std::string path = dir.File("big.log");
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(readPart - 1)), 0);
        (void)close(fd);
    }
    Append(path, "\n");
    watcher.SetPath(path);
    const std::string unread = Numbered("unread-", 0, 5);
    Append(path, unread);
    // The same bytes, compressed: zeros, a line feed, the unread lines.
    uint64_t zeros = 0;
    int stage = 0;
    WriteGzip(path + ".1.gz", [&](std::string& chunk) {
        if (zeros < readPart - 1) {
            chunk.assign(static_cast<size_t>(std::min<uint64_t>(readPart - 1 - zeros, 4 << 20)), '\0');
            zeros += chunk.size();
            return true;
        }
        chunk = stage == 0 ? "\n" + unread : "";
        return stage++ == 0;
    });
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    Append(path, "new\n");

    host::LogCapture log;
    size_t calls = 0;
    Lines expected = NumberedLines("unread-", 0, 5);
    expected.push_back("new");
    EXPECT_EQ(ReadAllBatches(watcher, calls), expected);
    EXPECT_GE(calls, 2u);
    EXPECT_TRUE(log.Contains("Log is rotated, now start from the beginning", 1));
    EXPECT_EQ(Read(), Lines{});
}

TEST_F(LogWatcherTest, CompressedBombIsStreamedWithoutDisk)
{
    // 32 MiB of zero bytes, compressed to a few tens of kilobytes; the log
    // began with the same bytes, so the copy is recognised as its rotation.
    constexpr size_t BOMB_SIZE = 32 * 1024 * 1024;
    std::string path = dir.Write("bomb.log", std::string(200, '\0') + "\n");
    watcher.SetPath(path);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // copied and cut: the rest is in the copy only
    size_t made = 0;
    WriteGzip(path + ".1.gz", [&made](std::string& chunk) {
        if (made == BOMB_SIZE) {
            return false;
        }
        chunk.assign(1024 * 1024, '\0');
        made += chunk.size();
        return true;
    });
    Append(path, "end\n");
    size_t before = Entries(dir.Path());

    size_t calls = 0;
    size_t bytes = 0;
    size_t pieces = 0;
    bool onlyZeros = true;
    Lines got = ReadAllBatches(watcher, calls);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "end");  // the new file follows at once
    got.pop_back();
    for (const std::string& line : got) {
        bytes += line.size();
        ++pieces;
        onlyZeros = onlyZeros && line.find_first_not_of('\0') == std::string::npos;
    }
    EXPECT_TRUE(onlyZeros);
    EXPECT_EQ(bytes, BOMB_SIZE - 201);
    EXPECT_EQ(pieces, (BOMB_SIZE - 201 + LINE_BUFFER_SIZE - 2) / (LINE_BUFFER_SIZE - 1));
    EXPECT_GE(calls, BOMB_SIZE / BATCH_MAX_BYTES);
    EXPECT_EQ(Entries(dir.Path()), before);
    EXPECT_EQ(Read(), Lines{});
}

TEST_F(LogWatcherTest, CutCompressedCopyGivesWhatDecompressesAndLogsTheRest)
{
    std::string path = dir.Write("cut.log", Numbered("head-", 0, 20));
    watcher.SetPath(path);
    Append(path, Numbered("rest-", 0, 20000));
    // Copied, compressed and cut: the rest is in the copy only.
    ASSERT_EQ(Shell("gzip -c " + Quote(path) + " > " + Quote(path + ".1.gz") + " && : > " + Quote(path)), 0);
    std::string whole = testsupport::ReadAll(path + ".1.gz");
    ASSERT_EQ(truncate((path + ".1.gz").c_str(), static_cast<off_t>(whole.size() / 2)), 0);
    Append(path, "new\n");

    host::LogCapture log;
    size_t calls = 0;
    Lines got = ReadAllBatches(watcher, calls);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "new");  // the new file follows at once
    got.pop_back();
    EXPECT_TRUE(log.Contains("Failed to decompress file.[file=" + path + ".1.gz]", 2));
    EXPECT_TRUE(log.Contains("Log is rotated, now start from the beginning", 1));
    // Half of the compressed bytes hold about half of the lines; every line
    // but the cut last one is whole and in order.
    ASSERT_GT(got.size(), 5000u);
    ASSERT_LT(got.size(), 20000u);
    Lines expected = NumberedLines("rest-", 0, static_cast<int>(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, expected.begin()));
    EXPECT_EQ(expected.back().rfind(got.back(), 0), 0u) << got.back();
    EXPECT_EQ(Read(), Lines{});
}

TEST_F(LogWatcherTest, HeadChangeNeedsAFullHead)
{
    std::string path = dir.Write("head.log", "short\n");
    watcher.SetPath(path);
    EXPECT_TRUE(watcher.HasHeadChanged());  // fewer than 128 bytes: no head yet
    Append(path, std::string(200, 'h') + "\n");
    EXPECT_EQ(Read().size(), 1u);
    EXPECT_FALSE(watcher.HasHeadChanged());
    ASSERT_EQ(Shell("printf X | dd of=" + Quote(path) + " bs=1 seek=3 conv=notrunc 2>/dev/null"), 0);
    EXPECT_TRUE(watcher.HasHeadChanged());
}

TEST(LogWatcherThreads, WatchersOnTwoThreadsKeepTheirLinesApart)
{
    testsupport::TempDir dir;
    auto follow = [&dir](const std::string& name, char fill, Lines& got) {
        std::string path = dir.Write(name, "");
        LogWatcher w;
        w.SetPath(path);
        for (int round = 0; round < 50; ++round) {
            Append(path, std::string(3000 + round, fill) + "\n");
            w.ReadNewLines(got);
        }
    };
    Lines a;
    Lines b;
    std::thread ta(follow, "a.log", 'a', std::ref(a));
    std::thread tb(follow, "b.log", 'b', std::ref(b));
    ta.join();
    tb.join();
    ASSERT_EQ(a.size(), 50u);
    ASSERT_EQ(b.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a[i], std::string(3000 + i, 'a'));
        EXPECT_EQ(b[i], std::string(3000 + i, 'b'));
    }
}

}  // namespace

namespace {

// A randomised run against a model of the followed log: the writer appends
// lines (some holding zero bytes), partial lines and bursts larger than one
// call's batch, rotates by rename (the new file appears with the
// next write), compresses the rotated copy, truncates or recreates the file,
// and the follower reads now and then. What comes out must be every line
// written, once, in order, with nothing garbled.
//
// What no follower can return is kept out of the model, not tolerated in the
// check: truncating or recreating the file destroys what was not read, so the
// follower reads right before (a pending partial line is dropped by a
// truncation, and comes out as it stands from a deleted file the follower
// still holds open); each rotation renames onto the one rotated copy,
// destroying the previous one, and a copy is recognised by what the follower
// saw of the file, so a rotation waits until the follower has seen the
// previous rotation, truncation or recreation; and
// a rotated copy is
// compressed only when it can still be recognised: as the followed file
// renamed, or by its first bytes once the follower has seen any.
class LogFollowerModel {
public:
    LogFollowerModel(const std::string& path, unsigned seed) : path(path), rng(seed) {}

    void Run(int steps)
    {
        Append("");
        follower.SetPath(path);
        for (int i = 0; i < steps; ++i) {
            switch (Pick(10)) {
            case 0: case 1: case 2: AppendLines(); break;
            case 3: AppendPartial(); break;
            case 4: Rotate(); break;
            case 5: Compress(); break;
            case 6: if (Pick(3) == 0) { Truncate(); } break;
            case 7: if (Pick(3) == 0) { Recreate(); } else if (Pick(4) == 0) { AppendBurst(); } break;
            default: Read(); break;
            }
        }
        CompleteLine("END");
        Read();
        Read();
        Read();
    }

    Lines expected;
    Lines got;
    std::vector<std::string> trace;  // the actions taken, for a failure report

private:
    void Note(const std::string& what) { trace.push_back(what + "@" + std::to_string(counter)); }
    unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

    void Append(const std::string& bytes)
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << bytes;
        content += bytes;
        exists = true;
    }
    void Expect(const std::string& line)
    {
        // Lines longer than a piece come out in pieces.
        size_t piece = LINE_BUFFER_SIZE - 1;
        size_t at = 0;
        do {
            expected.push_back(line.substr(at, piece));
            at += piece;
        } while (at < line.size());
    }
    void CompleteLine(const std::string& text)
    {
        Append(text + "\n");
        Expect(fragment + text);
        fragment.clear();
    }
    void AppendLines()
    {
        Note("AppendLines");
        for (unsigned n = 1 + Pick(4); n > 0; --n) {
            std::string line = "L" + std::to_string(counter++) + "-";
            char fill = Pick(10) == 0 ? '\0' : static_cast<char>('a' + Pick(26));
            line += std::string(Pick(20) == 0 ? 5000 + Pick(4000) : Pick(60), fill);
            CompleteLine(line);
        }
    }
    // More than one call's batch at once.
    void AppendBurst()
    {
        Note("AppendBurst");
        std::string bytes;
        size_t n = BATCH_MAX_LINES + Pick(1000);
        for (size_t i = 0; i < n; ++i) {
            std::string line = "B" + std::to_string(counter++);
            bytes += line + "\n";
            Expect((i == 0 ? fragment : std::string()) + line);
        }
        fragment.clear();
        Append(bytes);
    }
    void AppendPartial()
    {
        Note("AppendPartial");
        if (fragment.empty()) {
            std::string part = "P" + std::to_string(counter++) + "-";
            Append(part);
            fragment = part;
        }
    }
    void Rotate()
    {
        Note("Rotate");
        if (!exists) {
            return;
        }
        if (changePending) {
            AppendLines();
            Read();
        }
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        if (!fragment.empty()) {
            Expect(fragment);  // finished by the rotation: the copy grows no more
            fragment.clear();
        }
        copyHeadSeen = headSeen;
        plainCopy = true;
        exists = false;
        content.clear();
        headSeen = false;
        changePending = true;
    }
    void Compress()
    {
        Note("Compress");
        if (!plainCopy || (changePending && !copyHeadSeen)) {
            return;
        }
        ASSERT_EQ(Shell("gzip -f " + Quote(path + ".1")), 0);
        plainCopy = false;
    }
    void CatchUp()
    {
        if (!exists) {
            Append("");
        }
        Read();
        Read();
        fragment.clear();
    }
    void Truncate()
    {
        Note("Truncate");
        CatchUp();
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        content.clear();
        headSeen = false;
        changePending = true;
    }
    void Recreate()
    {
        Note("Recreate");
        std::string abandoned = fragment;
        CatchUp();
        // The follower holds the deleted file open: a partial last line the
        // writer abandoned there comes out as it stands.
        if (!abandoned.empty()) {
            Expect(abandoned);
        }
        ASSERT_EQ(unlink(path.c_str()), 0);
        content.clear();
        Append("");
        headSeen = false;
        changePending = true;
    }
    void Read()
    {
        Note("Read");
        // One read takes everything waiting, in as many calls as it needs.
        do {
            follower.ReadNewLines(got);
        } while (follower.HasMoreLines());
        if (exists) {
            changePending = false;
            headSeen = headSeen || !content.empty();
        }
    }

    std::string path;
    std::mt19937 rng;
    LogWatcher follower;
    std::string content;
    std::string fragment;
    bool exists = false;
    bool headSeen = false;
    bool copyHeadSeen = false;
    bool plainCopy = false;
    bool changePending = false;
    int counter = 0;
};

TEST(LogWatcherModel, NothingLostRepeatedOrGarbled)
{
    // Eight fixed seeds; ZEDO_MODEL_SEEDS=N runs seeds 1..N by hand.
    const char* more = getenv("ZEDO_MODEL_SEEDS");
    unsigned seeds = more != nullptr ? static_cast<unsigned>(atoi(more)) : 8;
    host::SetLogThreshold(2);
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        testsupport::TempDir dir;
        LogFollowerModel model(dir.File("model log.txt"), seed);
        model.Run(150);
        size_t same = 0;
        while (same < model.got.size() && same < model.expected.size() && model.got[same] == model.expected[same]) {
            ++same;
        }
        auto show = [same](const Lines& lines) {
            std::string text;
            for (size_t i = same; i < lines.size() && i < same + 3; ++i) {
                text += " [" + lines[i].substr(0, 40) + (lines[i].size() > 40 ? "...]" : "]");
            }
            return text;
        };
        ASSERT_TRUE(same == model.got.size() && same == model.expected.size())
            << "seed " << seed << ": first difference at line " << same << " of " << model.expected.size()
            << "\n  actions: " << [&model] {
                   std::string text;
                   for (size_t i = 0; i < model.trace.size(); ++i) {
                       text += model.trace[i] + " ";
                   }
                   return text;
               }()
            << "\n  got:     " << show(model.got) << "\n  expected:" << show(model.expected);
    }
    host::SetLogThreshold(1);
}

}  // namespace

namespace {

// A message at this level that begins with prefix.
bool LoggedWithPrefix(const host::LogCapture& log, const std::string& prefix, int level)
{
    for (const host::LogRecord& record : log.Records()) {
        if (record.level == level && record.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// What happens to the log while its follower is stopped.
enum class WhileStopped {
    Grown,
    Cut,
    RenamedToPlainCopy,
    RenamedAndCompressed,
    RotatedTwice,
    DeletedAndMadeAgain,
    SameInodeOtherHead,
    PartialLineFinished,
    StoppedInsideARotatedCopy,
};

// A follower reads, hands on its position and stops; the log changes; a new
// follower resumes from the saved position.
TEST(LogWatcherResume, EachRestartCaseTakesUpWhereTheLastLineWasHandedOn)
{
    struct Case {
        const char* what;
        WhileStopped change;
        Lines expected;
        std::vector<std::string> logged;  // info lines (some may be one of two)
        const char* error;                // an error line, or nullptr
    } cases[] = {
        {"grown", WhileStopped::Grown, {"u-0", "u-1", "u-2"}, {"Log resumes at the saved offset."}, nullptr},
        {"cut while stopped", WhileStopped::Cut, {"after-cut"}, {"Log was cut while stopped, resume from its beginning."},
         nullptr},
        {"renamed to .1", WhileStopped::RenamedToPlainCopy, {"u-0", "u-1", "u-2", "n-0"},
         {"Log was rotated while stopped, resume from the rotated copy."}, nullptr},
        {"renamed and compressed to .1.gz", WhileStopped::RenamedAndCompressed, {"u-0", "u-1", "u-2", "n-0"},
         {"Log was rotated while stopped, resume from the rotated copy."}, nullptr},
        // The new file may get the freed inode number of the saved one: then
        // it is taken for that file, cut.
        {"rotated twice", WhileStopped::RotatedTwice, {"n-0"},
         {"Log was rotated while stopped, resume from the beginning of the new file.",
          "Log was cut while stopped, resume from its beginning."},
         "Rest of the rotated log is lost."},
        {"deleted and made again", WhileStopped::DeletedAndMadeAgain, {"n-0"},
         {"Log was rotated while stopped, resume from the beginning of the new file.",
          "Log was cut while stopped, resume from its beginning."},
         nullptr},
        {"same inode, another head", WhileStopped::SameInodeOtherHead, NumberedLines("other-", 0, 40),
         {"Log was rotated while stopped, resume from the beginning of the new file."},
         "Rest of the rotated log is lost."},
        {"partial last line", WhileStopped::PartialLineFinished, {"partial", "u-0"},
         {"Log resumes at the saved offset."}, nullptr},
        {"stopped inside a rotated copy", WhileStopped::StoppedInsideARotatedCopy,
         NumberedLines("b-", static_cast<int>(BATCH_MAX_LINES), static_cast<int>(BATCH_MAX_LINES) + 100),
         {"Log was rotated while stopped, resume from the rotated copy."}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string path = dir.Write("app.log", Numbered("first-", 0, 20));
        FollowPosition saved;
        {
            LogWatcher before;
            before.SetPath(path);
            Append(path, "seen\n");
            Lines seen;
            ASSERT_TRUE(before.ReadNewLines(seen));
            ASSERT_EQ(seen, Lines{"seen"});
            if (c.change == WhileStopped::PartialLineFinished) {
                Append(path, "par");
                ASSERT_TRUE(before.ReadNewLines(seen));
            }
            if (c.change == WhileStopped::StoppedInsideARotatedCopy) {
                Append(path, Numbered("b-", 0, static_cast<int>(BATCH_MAX_LINES) + 100));
                ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
                Append(path, "");
                Lines batch;
                ASSERT_TRUE(before.ReadNewLines(batch));
                ASSERT_EQ(batch.size(), BATCH_MAX_LINES);
                ASSERT_TRUE(before.HasMoreLines());
            }
            ASSERT_TRUE(before.GetPosition(saved));
        }
        EXPECT_EQ(saved.path, path);
        EXPECT_EQ(saved.rotating, c.change == WhileStopped::StoppedInsideARotatedCopy);

        std::string unread = Numbered("u-", 0, 3);
        switch (c.change) {
        case WhileStopped::Grown:
            Append(path, unread);
            break;
        case WhileStopped::Cut:
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            Append(path, "after-cut\n");
            break;
        case WhileStopped::RenamedToPlainCopy:
        case WhileStopped::RenamedAndCompressed:
            Append(path, unread);
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            if (c.change == WhileStopped::RenamedAndCompressed) {
                ASSERT_EQ(Shell("gzip " + Quote(path + ".1")), 0);
            }
            Append(path, "n-0\n");
            break;
        case WhileStopped::RotatedTwice:
            Append(path, unread);
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            Append(path, Numbered("second-", 0, 20));
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            Append(path, "n-0\n");
            break;
        case WhileStopped::DeletedAndMadeAgain:
            ASSERT_EQ(unlink(path.c_str()), 0);
            Append(path, "n-0\n");
            break;
        case WhileStopped::SameInodeOtherHead:
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            Append(path, Numbered("other-", 0, 40));
            break;
        case WhileStopped::PartialLineFinished:
            Append(path, "tial\nu-0\n");
            break;
        case WhileStopped::StoppedInsideARotatedCopy:
            break;
        }

        host::LogCapture log;
        LogWatcher after;
        after.ResumeFrom(saved);
        size_t calls = 0;
        Lines got = ReadAllBatches(after, calls);
        for (const std::string& line : ReadAllBatches(after, calls)) {
            got.push_back(line);  // a new file after a rotated copy comes with the next call
        }
        EXPECT_EQ(got, c.expected);
        bool tookACase = false;
        for (const std::string& line : c.logged) {
            tookACase = tookACase || LoggedWithPrefix(log, line, 1);
        }
        EXPECT_TRUE(tookACase);
        if (c.error != nullptr && LoggedWithPrefix(log, c.logged[0], 1)) {
            EXPECT_TRUE(log.Contains(std::string(c.error) + "[filePath=" + path + " offset=" +
                                         std::to_string(saved.offset) + "]",
                                     2));
        }
        // Followed on as usual afterwards.
        Append(path, "later\n");
        Lines more;
        EXPECT_TRUE(after.ReadNewLines(more));
        EXPECT_EQ(more, Lines{"later"});
    }
}

TEST(LogWatcherResume, MissingFileIsAwaitedAndReadFromItsBeginning)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("app.log", Numbered("first-", 0, 20));
    FollowPosition saved;
    {
        LogWatcher before;
        before.SetPath(path);
        ASSERT_TRUE(before.GetPosition(saved));
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    host::LogCapture log;
    LogWatcher after;
    after.ResumeFrom(saved);
    EXPECT_TRUE(log.Contains("Log is missing, resume when it appears.[filePath=" + path + "]", 1));
    Lines got;
    (void)after.ReadNewLines(got);
    Append(path, "n-0\nn-1\n");
    for (int call = 0; call < 3; ++call) {
        EXPECT_TRUE(after.ReadNewLines(got));
    }
    EXPECT_EQ(got, (Lines{"n-0", "n-1"}));
}

TEST(LogWatcherResume, PositionNeverPassesAPartialLine)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("app.log", "");
    LogWatcher w;
    FollowPosition position;
    EXPECT_FALSE(w.GetPosition(position));  // no path yet
    w.SetPath(path);
    Append(path, "one\ntw");
    Lines got;
    ASSERT_TRUE(w.ReadNewLines(got));
    ASSERT_TRUE(w.GetPosition(position));
    EXPECT_EQ(position.offset, 4);
    EXPECT_EQ(position.head, "one\ntw");
    EXPECT_FALSE(position.rotating);
}

// Where the saved file is when its follower starts again.
enum class SavedFileAt { Path, PlainCopy, CompressedCopy };

// A saved offset is a place to read from only where a line, or a piece of a
// long one, begins: inside a line, the rest of that line is skipped (and
// logged), never handed on as a line of its own. So in the file itself and
// in a rotated copy, plain or compressed.
TEST(LogWatcherResume, OffsetInsideALineResumesAtTheNextLineStart)
{
    const int64_t piece = static_cast<int64_t>(LINE_PIECE_SIZE);
    const std::string longLine(static_cast<size_t>(2 * piece + 10), 'x');
    struct Case {
        const char* what;
        std::string content;   // when the place was taken
        int64_t offset;        // the place saved
        std::string appended;  // written while stopped
        Lines expected;
        int64_t skipped;  // -1: nothing skipped
    } cases[] = {
        {"just after a line feed", "one\ntwo\nthr", 4, "ee\nfour\n", {"two", "three", "four"}, -1},
        {"inside a line", "one\ntwo\nthr", 5, "ee\nfour\n", {"three", "four"}, 3},
        {"inside the last unterminated line", "one\ntwo\nthr", 9, "ee\nfour\n", {"four"}, 5},
        {"at the end, inside an unterminated line", "one\ntwo\nthr", 11, "ee\nfour\n", {"four"}, 3},
        {"at the end, after a line feed", "one\ntwo\n", 8, "three\n", {"three"}, -1},
        {"at a piece of a long line", "one\n" + longLine, 4 + piece, "\nfour\n",
         {std::string(static_cast<size_t>(piece), 'x'), std::string(10, 'x'), "four"}, -1},
        {"inside a long line, off its pieces", "one\n" + longLine, 4 + piece + 7, "\nfour\n", {"four"}, piece + 4},
    };
    const SavedFileAt places[] = {SavedFileAt::Path, SavedFileAt::PlainCopy, SavedFileAt::CompressedCopy};
    for (const Case& c : cases) {
        for (SavedFileAt at : places) {
            SCOPED_TRACE(std::string(c.what) + (at == SavedFileAt::Path        ? ", in the file"
                                                : at == SavedFileAt::PlainCopy ? ", in its .1 copy"
                                                                               : ", in its .1.gz copy"));
            testsupport::TempDir dir;
            std::string path = dir.Write("app.log", c.content);
            FollowPosition saved;
            {
                LogWatcher before;
                before.SetPath(path);
                ASSERT_TRUE(before.GetPosition(saved));
            }
            saved.offset = c.offset;
            Append(path, c.appended);
            std::string readFrom = path;
            Lines expected = c.expected;
            if (at != SavedFileAt::Path) {
                readFrom = path + ".1";
                ASSERT_EQ(rename(path.c_str(), readFrom.c_str()), 0);
                if (at == SavedFileAt::CompressedCopy) {
                    ASSERT_EQ(Shell("gzip " + Quote(readFrom)), 0);
                    readFrom += ".gz";
                }
                Append(path, "n-0\n");
                expected.push_back("n-0");
            }

            host::LogCapture log;
            LogWatcher after;
            after.ResumeFrom(saved);
            size_t calls = 0;
            Lines got = ReadAllBatches(after, calls);
            EXPECT_EQ(got, expected);
            std::string said = "Saved offset is inside a line, resume at the next line start.";
            if (c.skipped < 0) {
                EXPECT_FALSE(LoggedWithPrefix(log, said, 2));
            } else {
                EXPECT_TRUE(log.Contains(said + "[filePath=" + readFrom + " offset=" + std::to_string(c.offset) +
                                             " skipped=" + std::to_string(c.skipped) + "]",
                                         2));
            }
            FollowPosition now;
            ASSERT_TRUE(after.GetPosition(now));
            EXPECT_EQ(now.offset, at == SavedFileAt::Path ? static_cast<int64_t>(c.content.size() + c.appended.size())
                                                          : 4);
        }
    }
}

// A line written before the follower starts again and finished after it:
// the saved offset is inside the last line, and the skip waits for its
// line feed, then reads on.
TEST(LogWatcherResume, SkipWaitsForTheLineFeedOfAnUnfinishedLine)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("app.log", "one\npar");
    FollowPosition saved;
    {
        LogWatcher before;
        before.SetPath(path);  // the place is the end, inside "par"
        ASSERT_TRUE(before.GetPosition(saved));
    }
    ASSERT_EQ(saved.offset, 7);
    host::LogCapture log;
    LogWatcher after;
    after.ResumeFrom(saved);
    Append(path, "ti");
    Lines got;
    ASSERT_TRUE(after.ReadNewLines(got));
    EXPECT_EQ(got, Lines{});
    Append(path, "al\nnext\n");
    ASSERT_TRUE(after.ReadNewLines(got));
    EXPECT_EQ(got, Lines{"next"});
    EXPECT_TRUE(log.Contains(
        "Saved offset is inside a line, resume at the next line start.[filePath=" + path + " offset=7 skipped=5]", 2));
}

}  // namespace

namespace {

// How the log is rotated: numbered copies shifted up by one (app.log.N ->
// app.log.N+1, .gz too), or a dated name per rotation.
enum class Naming { Numbered, Dated, DottedDate };
// When a rotated copy is gzipped: never, at once, or at the next rotation.
enum class Compress { No, Now, Delayed };

class LogRotator {
public:
    LogRotator(const std::string& path, Naming naming, Compress compress)
        : path(path), naming(naming), compress(compress)
    {
    }

    void Rotate()
    {
        std::string copy;
        if (naming == Naming::Numbered) {
            for (int n = 9; n >= 1; --n) {
                for (const char* gz : {"", ".gz"}) {
                    std::string from = path + "." + std::to_string(n) + gz;
                    std::string to = path + "." + std::to_string(n + 1) + gz;
                    ASSERT_TRUE(access(from.c_str(), F_OK) != 0 || rename(from.c_str(), to.c_str()) == 0);
                }
            }
            copy = path + ".1";
            if (!previous.empty()) {
                previous = path + ".2";
            }
        } else {
            copy = path + (naming == Naming::Dated ? "-2024010" : ".2024010") + std::to_string(++dates);
        }
        ASSERT_EQ(rename(path.c_str(), copy.c_str()), 0);
        Append(path, "");
        if (compress == Compress::Now) {
            ASSERT_EQ(Shell("gzip " + Quote(copy)), 0);
        }
        if (compress == Compress::Delayed && !previous.empty()) {
            ASSERT_EQ(Shell("gzip " + Quote(previous)), 0);
        }
        previous = copy;
    }

private:
    std::string path;
    Naming naming;
    Compress compress;
    std::string previous;  // the last copy, while not yet compressed
    int dates = 0;
};

// Lines of one generation of the log, each generation with its own head.
std::string Generation(int g)
{
    return Numbered("generation-" + std::to_string(g) + "-line-", 0, 10);
}

Lines GenerationLines(int g)
{
    return NumberedLines("generation-" + std::to_string(g) + "-line-", 0, 10);
}

// Files beside the log that are not its rotated copies, some of them
// beginning as the followed file does.
void WriteUnrelatedFiles(const testsupport::TempDir& dir, const std::string& followed)
{
    for (int i = 0; i < 150; ++i) {
        dir.Write("other-" + std::to_string(i) + ".log", "other\n");
    }
    for (const char* name : {"app.log.bak", "app.log.0", "app.log.01", "app.log.1x", "app.log-2024", "app.log.1.gz.tmp",
                             "app.log-20241340", "xapp.log.1", "app.log.20240105.old", "app.log.1.2"}) {
        dir.Write(name, followed + "decoy\n");
    }
}

// The follower falls behind by several rotations, stopped (resumed from its
// saved place) or held up (not polled, its file held open). A copy rotated
// before the followed one stays unread; the rest of the followed file comes,
// then every newer copy in full, oldest first, then the new file.
TEST(LogWatcherFallsBehind, EveryLineOnceAndInOrderAcrossRotations)
{
    struct Case {
        const char* what;
        Naming naming;
        Compress compress;
        int rotations;
    } cases[] = {
        {"numbered, twice, plain", Naming::Numbered, Compress::No, 2},
        {"numbered, twice, .1 to .2.gz", Naming::Numbered, Compress::Delayed, 2},
        {"numbered, three times, compressed at once", Naming::Numbered, Compress::Now, 3},
        {"dated, twice, compressed at once", Naming::Dated, Compress::Now, 2},
        {"dated, three times, compressed later", Naming::Dated, Compress::Delayed, 3},
        {"dotted dates, twice, plain", Naming::DottedDate, Compress::No, 2},
    };
    for (const Case& c : cases) {
        for (bool stopped : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (stopped ? ", stopped" : ", held up"));
            testsupport::TempDir dir;
            std::string path = dir.Write("app.log", Generation(0));
            LogRotator rotator(path, c.naming, c.compress);
            rotator.Rotate();  // an older copy, read before: never again
            Append(path, Generation(1));
            auto before = std::make_unique<LogWatcher>();
            before->SetPath(path);
            Append(path, "seen\n");
            Lines seen;
            ASSERT_TRUE(before->ReadNewLines(seen));
            ASSERT_EQ(seen, Lines{"seen"});
            FollowPosition saved;
            ASSERT_TRUE(before->GetPosition(saved));
            if (stopped) {
                before.reset();
            }

            Append(path, Numbered("u-", 0, 3));
            WriteUnrelatedFiles(dir, Generation(1));
            Lines expected = NumberedLines("u-", 0, 3);
            for (int g = 2; g < 2 + c.rotations; ++g) {
                rotator.Rotate();
                Append(path, Generation(g));
                Lines lines = GenerationLines(g);
                expected.insert(expected.end(), lines.begin(), lines.end());
            }
            // The last generation is the live file, read after the copies.

            host::LogCapture log;
            LogWatcher resumed;
            LogWatcher& after = stopped ? resumed : *before;
            if (stopped) {
                after.ResumeFrom(saved);
            }
            size_t calls = 0;
            Lines got = ReadAllBatches(after, calls);
            for (const std::string& line : ReadAllBatches(after, calls)) {
                got.push_back(line);  // the new file comes with the next call
            }
            EXPECT_EQ(got, expected);
            EXPECT_FALSE(LoggedWithPrefix(log, "Rest of the rotated log is lost.", 2));
            Append(path, "later\n");
            Lines more;
            EXPECT_TRUE(after.ReadNewLines(more));
            EXPECT_EQ(more, Lines{"later"});
        }
    }
}

// A rotated copy that has the saved file's device and inode but other
// content (its number went to another file) is not the saved file.
TEST(LogWatcherFallsBehind, CopyWithTheSavedInodeButOtherContentIsNotTaken)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("app.log", Generation(1));
    FollowPosition saved;
    {
        LogWatcher before;
        before.SetPath(path);
        ASSERT_TRUE(before.GetPosition(saved));
    }
    Append(path, "u-0\n");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(truncate((path + ".1").c_str(), 0), 0);
    Append(path + ".1", Generation(7));
    Append(path, "n-0\n");

    host::LogCapture log;
    LogWatcher after;
    after.ResumeFrom(saved);
    size_t calls = 0;
    Lines got = ReadAllBatches(after, calls);
    for (const std::string& line : ReadAllBatches(after, calls)) {
        got.push_back(line);
    }
    EXPECT_EQ(got, Lines{"n-0"});
    EXPECT_TRUE(log.Contains("Rest of the rotated log is lost.[filePath=" + path + " offset=" +
                                 std::to_string(saved.offset) + "]",
                             2));
}

// Stopped in the middle of a newer copy (the chain's second file): the place
// names that copy, and a resume reads on in it, then what follows it.
TEST(LogWatcherFallsBehind, StoppedInsideANewerCopyResumesThere)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("app.log", Generation(1));
    LogRotator rotator(path, Naming::Numbered, Compress::Delayed);
    auto before = std::make_unique<LogWatcher>();
    before->SetPath(path);
    Append(path, "u-0\n");
    rotator.Rotate();
    std::string big = Numbered("big-", 0, static_cast<int>(BATCH_MAX_LINES) + 50);
    Append(path, big);
    rotator.Rotate();  // app.log.2.gz holds u-0, app.log.1 the big generation
    Append(path, "n-0\n");

    Lines got;
    ASSERT_TRUE(before->ReadNewLines(got));
    ASSERT_TRUE(before->HasMoreLines());
    FollowPosition saved;
    ASSERT_TRUE(before->GetPosition(saved));
    EXPECT_TRUE(saved.rotating);
    before.reset();
    rotator.Rotate();  // one more while stopped: the big copy is now app.log.2.gz
    Append(path, "m-0\n");

    LogWatcher after;
    after.ResumeFrom(saved);
    size_t calls = 0;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& line : ReadAllBatches(after, calls)) {
            got.push_back(line);
        }
    }
    Lines expected{"u-0"};
    Lines bigLines = NumberedLines("big-", 0, static_cast<int>(BATCH_MAX_LINES) + 50);
    expected.insert(expected.end(), bigLines.begin(), bigLines.end());
    expected.push_back("n-0");
    expected.push_back("m-0");
    EXPECT_EQ(got, expected);
}

}  // namespace
