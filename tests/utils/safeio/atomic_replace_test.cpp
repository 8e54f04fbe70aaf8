#include "utils/safeio/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/config/config.h"

using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

std::vector<std::string> Entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    while (dir != nullptr) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

// An owner as the log shows it: "<uid> (<user name>)", or the uid alone.
std::string ShownOwner(uid_t uid)
{
    const struct passwd* entry = getpwuid(uid);
    return std::to_string(uid) + (entry != nullptr ? " (" + std::string(entry->pw_name) + ")" : "");
}

std::string ShownMode(mode_t mode)
{
    char text[16];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned int>(mode & 07777));
    return text;
}

std::string ReadCurrent(const AtomicReplace& replace)
{
    std::string text(64, '\0');
    ssize_t got = pread(replace.Current(), &text[0], text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Runs body in a child process and returns its exit status (77: skipped).
template <typename Body>
int InChild(Body body)
{
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        alarm(30);
        host::SetLogThreshold(3);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A file of exactly size bytes that holds [s] k=1 and padding lines.
std::string ConfigOfSize(size_t size)
{
    std::string text = "[s]\nk=1\n";
    while (text.size() + 900 < size) {
        text += "#" + std::string(898, 'p') + "\n";
    }
    text += "#" + std::string(size - text.size() - 1, 'q');
    return text;
}

}  // namespace

// The calling sequence: the old text through Current(), the new one written
// in pieces and committed; a new file; and an abandoned write.
TEST(AtomicReplace, CommitReplacesAndAbandonLeavesTheFile)
{
    TempDir dir;
    std::string path = dir.Write("state", "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    {
        AtomicReplace replace("state");
        ASSERT_TRUE(replace.Begin(path));
        EXPECT_EQ(ReadCurrent(replace), "old");
        EXPECT_EQ(replace.CurrentInfo().st_ino, before.st_ino);
        EXPECT_TRUE(replace.Write("ne", 2));
        EXPECT_TRUE(replace.Write("w", 1));
        EXPECT_TRUE(replace.Commit());
        EXPECT_FALSE(replace.Commit()) << "one commit per Begin";
    }
    EXPECT_EQ(testsupport::ReadAll(path), "new");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    {
        AtomicReplace replace("state");
        ASSERT_TRUE(replace.Begin(path));
        EXPECT_TRUE(replace.Write("lost", 4));
    }
    EXPECT_EQ(testsupport::ReadAll(path), "new") << "destroyed without Commit";

    std::string fresh = dir.File("fresh");
    mode_t oldMask = umask(077);
    {
        AtomicReplace replace("state");
        ASSERT_TRUE(replace.Begin(fresh));
        EXPECT_EQ(replace.Current(), -1);
        EXPECT_TRUE(replace.Write("1", 1));
        EXPECT_TRUE(replace.Commit());
    }
    umask(oldMask);
    EXPECT_EQ(testsupport::ReadAll(fresh), "1");
    struct stat info;
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.Path()).size(), 2u) << "nothing else is left in the directory";

    AtomicReplace idle("state");
    EXPECT_FALSE(idle.Write("x", 1)) << "no Write before Begin";
    EXPECT_FALSE(idle.Commit());
}

// Begin fails, logged once, on what is no regular file.
TEST(AtomicReplace, BeginRefusesWhatIsNoRegularFile)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.Path(), dir.File("fifo"), dir.File("no/such")}) {
        SCOPED_TRACE(path);
        host::LogCapture capture;
        AtomicReplace replace("state");
        EXPECT_FALSE(replace.Begin(path));
        EXPECT_TRUE(capture.Contains("open file failed.", 2));
        EXPECT_EQ(capture.Records().size(), 1u);
    }
}

// Something at the lock file's name that is not the writers' lock file: Begin
// fails, logged once, naming the lock file, its owner and mode, and why, and
// leaves it where it is for someone who may to remove it. Each case is in a
// shared sticky directory, where other users can plant files; those of
// another user need root to make.
TEST(AtomicReplace, RefusesALockFileItMayNotUseAndSaysWhy)
{
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        bool needsRoot;
        uid_t fileOwner;  // the target's (0: root, or this user without root)
        const char* reason;
        bool (*plant)(const std::string& lockPath, const std::string& other);
    } const cases[] = {
        {"another user's lock file", true, 0, "owned by another user",
         [](const std::string& lock, const std::string&) {
             int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return fd >= 0 && close(fd) == 0 && chown(lock.c_str(), nobody, nobody) == 0;
         }},
        {"the file owner's lock file open to others", true, nobody, "open to others, who may not write the file",
         [](const std::string& lock, const std::string&) {
             int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return fd >= 0 && close(fd) == 0 && chown(lock.c_str(), nobody, nobody) == 0 &&
                    chmod(lock.c_str(), 0606) == 0;
         }},
        {"the file owner's lock file open to its group", true, nobody, "open to a group that may not write the file",
         [](const std::string& lock, const std::string&) {
             int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return fd >= 0 && close(fd) == 0 && chown(lock.c_str(), nobody, nobody) == 0 &&
                    chmod(lock.c_str(), 0660) == 0;
         }},
        {"symbolic link", false, 0, "symbolic link",
         [](const std::string& lock, const std::string& other) { return symlink(other.c_str(), lock.c_str()) == 0; }},
        {"hard link", false, 0, "more than one hard link",
         [](const std::string& lock, const std::string& other) { return link(other.c_str(), lock.c_str()) == 0; }},
        {"FIFO", false, 0, "not a regular file",
         [](const std::string& lock, const std::string&) { return mkfifo(lock.c_str(), 0600) == 0; }},
        {"directory", false, 0, "not a regular file",
         [](const std::string& lock, const std::string&) { return mkdir(lock.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // files of another user need root to make
        }
        TempDir dir;
        const std::string shared = dir.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        const std::string path = shared + "/agent.ini";
        const std::string lockPath = shared + "/.agent.ini.lock";
        const std::string other = dir.Write("other", "x");
        {
            FILE* file = fopen(path.c_str(), "we");
            ASSERT_NE(file, nullptr);
            fputs("old", file);
            fclose(file);
        }
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        if (c.fileOwner != 0) {
            ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        ASSERT_TRUE(c.plant(lockPath, other));
        struct stat planted;
        ASSERT_EQ(lstat(lockPath.c_str(), &planted), 0);

        host::LogCapture capture;
        AtomicReplace replace("state");
        EXPECT_FALSE(replace.Begin(path));
        EXPECT_TRUE(capture.Contains("lock file refused.[filePath=" + path + "][lockPath=" + lockPath + "][owner=" +
                                         ShownOwner(planted.st_uid) + "][mode=" + ShownMode(planted.st_mode) +
                                         "][reason=" + c.reason + "]",
                                     2))
            << (capture.Records().empty() ? std::string("nothing logged") : capture.Records()[0].message);
        EXPECT_EQ(capture.Records().size(), 1u);
        struct stat after;
        ASSERT_EQ(lstat(lockPath.c_str(), &after), 0) << "the lock file is left where it is";
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode) << "nor reshaped";
        EXPECT_EQ(testsupport::ReadAll(path), "old");
        EXPECT_EQ(Entries(shared).size(), 2u);
    }
}

// A user who may write the file keeps putting a new locked lock file in the
// place of the one a writer waits for, and lets the old one go only then:
// the writer still gives up after ATOMIC_LOCK_WAIT_MS in all, not per lock
// file, with the timeout message. The relay is a child process (a lock it
// held would otherwise be shared with a writer forked from here); the
// writer runs on a thread, so that a writer that never gives up fails the
// test instead of hanging it.
TEST(AtomicReplace, LockWaitIsBoundedWhileLockFilesAreReplaced)
{
    TempDir dir;
    const std::string path = dir.Write("state", "old");
    const std::string lockPath = dir.File(".state.lock");
    const std::string fresh[2] = {dir.File("relay.0"), dir.File("relay.1")};
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t relay = fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        alarm(120);
        int held = -1;
        for (unsigned n = 0;; ++n) {
            const char* name = fresh[n % 2].c_str();
            int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || rename(name, lockPath.c_str()) != 0) {
                _exit(1);
            }
            if (held >= 0) {
                close(held);
            }
            held = fd;
            if (n == 0 && write(ready[1], "y", 1) != 1) {
                _exit(1);
            }
            usleep(20 * 1000);  // the pace of the relay, not a wait for a state
        }
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1) << "the relay placed its first lock file";
    close(ready[0]);

    host::LogCapture capture;
    std::atomic<bool> done{false};
    bool begun = true;
    std::chrono::steady_clock::duration waited{};
    std::thread writer([&] {
        AtomicReplace replace("state");
        auto start = std::chrono::steady_clock::now();
        begun = replace.Begin(path);
        waited = std::chrono::steady_clock::now() - start;
        done = true;
    });
    bool ended = testsupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(20));
    kill(relay, SIGKILL);  // a writer still waiting then gets the lock and ends
    int status = 0;
    waitpid(relay, &status, 0);
    writer.join();
    ASSERT_TRUE(ended) << "Begin waited on while lock files were replaced";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the relay ran until it was stopped";
    EXPECT_FALSE(begun);
    EXPECT_GE(waited, std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS));
    EXPECT_TRUE(
        capture.Contains("wait for write lock timed out.[filePath=" + path + "][lockPath=" + lockPath + "]", 2));
    EXPECT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(testsupport::ReadAll(path), "old");
}

// ---- Through the configuration writer ----------------------------------------
//
// The tests below drive the replacement through its busiest caller, the
// configuration writer: a read, a change and a replace under one writers'
// lock, with the caller's own line ("write config failed.") after a failure.

TEST(AtomicReplaceFiles, KeepsPermissionBitsAndReplacesTheFileBehindALink)
{
    TempDir dir;
    std::string real = dir.Write("real.ini", "[s]\nk=1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(mkdir(dir.File("links").c_str(), 0755), 0);
    std::string link = dir.File("links/settings.ini");
    ASSERT_EQ(symlink("../real.ini", link.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);

    EXPECT_TRUE(WriteConfigString(link, "s", "k", "2"));

    struct stat linkInfo;
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadAll(real), "[s]\nk=2\n");
    struct stat after;
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
    EXPECT_EQ(Entries(dir.Path()).size(), 2u);
    EXPECT_EQ(Entries(dir.File("links")).size(), 1u);
}

TEST(AtomicReplaceFiles, DanglingLinkCreatesItsTarget)
{
    TempDir dir;
    std::string link = dir.File("settings.ini");
    ASSERT_EQ(symlink("target.ini", link.c_str()), 0);
    EXPECT_TRUE(WriteConfigString(link, "s", "k", "v"));
    EXPECT_EQ(ReadAll(dir.File("target.ini")), "[s]\nk=v\n");
    struct stat linkInfo;
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
}

// Permission bits do not bind root, so as root each write runs in a child
// that has given up root. A directory that takes no new file, while the file
// in it stays writable: the file cannot be replaced, so it is rewritten in
// place (same inode) and the log says why. A read-only file in a writable
// directory is not written at all.
TEST(AtomicReplaceFiles, DirectoryWithoutRoomRewritesInPlaceAndReadOnlyFileIsLeft)
{
    struct Case {
        const char* name;
        mode_t directoryMode;
        mode_t fileMode;
        bool written;
        const char* message;  // followed by "[filePath=<path>]"
        int level;
    } cases[] = {
        {"directory takes no new file", 0555, 0666, true, "rewrite config in place, directory takes no new file.", 1},
        {"read-only file", 0777, 0444, false, "write config failed.", 2},
        {"both writable", 0777, 0666, true, nullptr, 0},
    };
    const std::string before = "[s]\nk=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        std::string locked = dir.File("locked");
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        std::string path = locked + "/settings.ini";
        {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(before.c_str(), f);
            fclose(f);
        }
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(locked.c_str(), c.directoryMode), 0);
        struct stat old;
        ASSERT_EQ(stat(path.c_str(), &old), 0);

        bool asRoot = geteuid() == 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t nobody = 65534;
            if (asRoot && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                           setresuid(nobody, nobody, nobody) != 0)) {
                _exit(77);
            }
            host::SetLogThreshold(3);
            host::LogCapture capture;
            bool written = WriteConfigString(path, "s", "k", "2");
            bool logged = c.message == nullptr || capture.Contains(c.message + ("[filePath=" + path + "]"), c.level);
            _exit((written ? 1 : 0) | (logged ? 0 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        (void)chmod(locked.c_str(), 0755);
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "cannot give up root to test permissions";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.written ? 1 : 0) << "bit 0: written, bit 1: message missing";
        EXPECT_EQ(ReadAll(path), c.written ? "[s]\nk=2\n" : before);
        if (c.directoryMode == 0555) {
            struct stat after;
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, old.st_ino) << "written in place";
        }
        EXPECT_EQ(Entries(locked).size(), 1u) << "no temporary file is left behind";
    }
}

TEST(AtomicReplaceFiles, NewFileHonoursTheUmask)
{
    TempDir dir;
    mode_t old = umask(027);
    bool written = WriteConfigString(dir.File("new.ini"), "s", "k", "v");
    umask(old);
    ASSERT_TRUE(written);
    struct stat info;
    ASSERT_EQ(stat(dir.File("new.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file with other names keeps them: it is written in place, and every name
// shows the new text.
TEST(AtomicReplaceFiles, HardLinkedFileIsRewrittenInPlace)
{
    TempDir dir;
    std::string path = dir.Write("settings.ini", "[s]\nk=1\n");
    std::string other = dir.File("other.ini");
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    host::LogCapture capture;
    ASSERT_TRUE(WriteConfigString(path, "s", "k", "2"));
    EXPECT_TRUE(capture.Contains(
        "rewrite config in place, file has more than one hard link.[filePath=" + path + "][links=2]", 1));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(ReadAll(other), "[s]\nk=2\n");
    EXPECT_EQ(Entries(dir.Path()).size(), 2u);
}

// The temporary is its owner's alone from its creation on, whatever the
// umask, named or not; an unnamed one leaves no trace in the directory.
TEST(AtomicReplaceTemporaries, TemporaryFileIsOwnerOnlyFromItsCreation)
{
    TempDir dir;
    std::string target = dir.File("settings.ini");
    mode_t oldMask = umask(0);
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        std::string tempPath = "unset";
        int fd = CreateReplacementTemp(target, unnamed, tempPath);
        if (fd < 0 && unnamed && (errno == EOPNOTSUPP || errno == EISDIR)) {
            continue;  // a file system without unnamed files
        }
        ASSERT_GE(fd, 0);
        struct stat info;
        ASSERT_EQ(fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        if (unnamed) {
            EXPECT_TRUE(tempPath.empty());
            EXPECT_TRUE(Entries(dir.Path()).empty());
        } else {
            EXPECT_EQ(tempPath.rfind(dir.File(".settings.ini.tmp."), 0), 0u) << tempPath;
            ASSERT_EQ(lstat(tempPath.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            EXPECT_EQ(unlink(tempPath.c_str()), 0);
        }
        close(fd);
    }
    umask(oldMask);
}

// Seen from outside while writes run: whatever appears in the directory of
// an owner-only file is never open to group or others, even with umask 0.
TEST(AtomicReplaceTemporaries, NothingThatAppearsDuringWritesIsReadableByOthers)
{
    TempDir dir;
    std::string path = dir.Write("secret.ini", "[s]\npassword=old\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    mode_t oldMask = umask(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(WriteConfigString(path, "s", "password", "secret" + std::to_string(i)));
        }
        done = true;
    });
    int seen = 0;
    std::vector<std::string> open;
    alignas(inotify_event) char buffer[4096];
    while (!done) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) {
            continue;
        }
        ssize_t got = read(watch, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < got;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            struct stat info;
            if (event->len > 0 && lstat(dir.File(event->name).c_str(), &info) == 0) {
                ++seen;
                if ((info.st_mode & 077) != 0) {
                    open.push_back(event->name);
                }
            }
        }
    }
    writer.join();
    umask(oldMask);
    close(watch);
    EXPECT_TRUE(open.empty()) << open.size() << " files open to others, first " << open.front();
    EXPECT_GT(seen, 0) << "the watch saw the writes";
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(path), "[s]\npassword=secret49\n");
}

// A writer killed between naming its temporary and renaming it leaves the
// temporary behind; the next writer removes it, and nothing else.
TEST(AtomicReplaceTemporaries, NextWriterRemovesTemporariesOfAnInterruptedWrite)
{
    TempDir dir;
    std::string path = dir.Write("settings.ini", "[s]\nk=1\n");
    dir.Write(".settings.ini.tmp.Ab12Cd", "[s]\nk=half");
    const std::vector<std::string> kept = {".settings.ini.tmp.Ab12Cd7", ".settings.ini.tmp.Ab-2Cd",
                                           ".settings.ini.backup", ".other.ini.tmp.Ab12Cd"};
    for (const std::string& name : kept) {
        dir.Write(name, "mine");
    }
    host::LogCapture capture;
    ASSERT_TRUE(WriteConfigString(path, "s", "k", "2"));
    EXPECT_FALSE(Exists(dir.File(".settings.ini.tmp.Ab12Cd")));
    EXPECT_TRUE(capture.Contains(
        "remove temporary file of an interrupted write.[filePath=" + dir.File(".settings.ini.tmp.Ab12Cd") + "]", 1));
    for (const std::string& name : kept) {
        EXPECT_TRUE(Exists(dir.File(name))) << name;
    }
    EXPECT_EQ(Entries(dir.Path()).size(), kept.size() + 1);
}

// Twenty writers of distinct keys on one file: every key lands. A reader
// that takes no lock meanwhile never sees a key vanish, as it would in a
// half-written file.
TEST(AtomicReplaceWriters, ConcurrentWritesOfDistinctKeysAllLand)
{
    TempDir dir;
    std::string path = dir.Write("agent.ini", "[agent]\nproductname=hids\n");
    constexpr int kWriters = 20;
    constexpr int kKeysEach = 5;
    std::atomic<int> waiting{kWriters};
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            --waiting;
            while (waiting > 0) {
                std::this_thread::yield();
            }
            for (int k = 0; k < kKeysEach; ++k) {
                std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
                EXPECT_TRUE(WriteConfigString(path, "agent", key, "v" + std::to_string(w * kKeysEach + k)));
            }
            ++finished;
        });
    }
    size_t fewest = 1;
    size_t previous = 0;
    bool shrank = false;
    while (finished < kWriters) {
        ConfigKeyList keys;
        EXPECT_TRUE(ListConfigKeys(path, keys));
        shrank = shrank || keys.size() < previous;
        previous = keys.size();
        fewest = std::min(fewest, keys.size());
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_FALSE(shrank) << "a reader saw fewer keys than before";
    EXPECT_GE(fewest, 1u) << "a reader saw an empty file";
    ConfigKeyList keys;
    ASSERT_TRUE(ListConfigKeys(path, keys));
    EXPECT_EQ(keys.size(), static_cast<size_t>(kWriters * kKeysEach + 1));
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::string value;
            std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
            EXPECT_TRUE(ReadConfigString(path, "agent", key, value)) << key;
            EXPECT_EQ(value, "v" + std::to_string(w * kKeysEach + k));
        }
    }
    EXPECT_EQ(Entries(dir.Path()).size(), 1u);
}

// Writers killed at random moments: the file is always a whole version,
// never empty or cut, the lock of a dead writer never blocks the next one,
// and no temporary outlives the next write.
TEST(AtomicReplaceWriters, KilledWritersLeaveAWholeFileAndNoTemporary)
{
    TempDir dir;
    const std::string pad(64 * 1024, 'p');
    const std::string head = "[s]\npad=" + pad + "\nn=";
    // Every version the writer makes ends with a line feed; so does this one.
    std::string path = dir.Write("settings.ini", head + "0\n");
    std::mt19937 rng(20261213);
    int lastSeen = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            host::SetLogThreshold(3);
            for (int32_t n = lastSeen + 1;; ++n) {
                (void)WriteConfigInt(path, "s", "n", n);
            }
        }
        // Once the writer got one write through, it dies somewhere in a later one.
        bool progressed =
            testsupport::WaitFor([&] { return ReadAll(path) != head + std::to_string(lastSeen) + "\n"; });
        usleep(rng() % 5000);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(progressed) << "the writer was stuck";
        std::string text = ReadAll(path);
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << "the file is cut: " << text.size() << " bytes";
        ASSERT_EQ(text.back(), '\n') << "the file is cut";
        std::string number = text.substr(head.size(), text.size() - head.size() - 1);
        ASSERT_FALSE(number.empty());
        ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
        lastSeen = std::stoi(number);
        for (const std::string& name : Entries(dir.Path())) {
            EXPECT_TRUE(name == "settings.ini" || name == ".settings.ini.lock" || name.rfind(".settings.ini.tmp.", 0) == 0)
                << name;
        }
    }
    ASSERT_TRUE(WriteConfigInt(path, "s", "n", -1));
    EXPECT_EQ(ReadAll(path), head + "-1\n");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"settings.ini"});
}

// A user who may only read the file cannot hold up a write: their locks on
// the directory and on the file itself are no writers' lock. A writer that
// holds the lock (here: this test) makes the next one give up after the
// bounded wait, naming the path, and a lock file with rights for others is
// refused.
TEST(AtomicReplaceWriters, OnlyWritersCanHoldTheLockAndItsWaitIsBounded)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string before = "[s]\nk=1\n";
    std::string path = dir.Write("settings.ini", before);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::string lockPath = dir.File(".settings.ini.lock");

    if (geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            const uid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0) {
                _exit(1);
            }
            int directory = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            bool locked = flock(directory, LOCK_SH) == 0 && flock(file, LOCK_EX) == 0;
            (void)!write(ready[1], locked ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        EXPECT_EQ(answer, 'y') << "the reader holds its locks";
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(WriteConfigString(path, "s", "k", "2"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS / 2));
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        EXPECT_EQ(ReadAll(path), "[s]\nk=2\n");
    }
    const std::string current = ReadAll(path);

    {
        int holder = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        host::LogCapture capture;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WriteConfigString(path, "s", "k", "3"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS));
        EXPECT_TRUE(capture.Contains(
            "wait for write lock timed out.[filePath=" + path + "][lockPath=" + lockPath + "]", 2));
        EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + path + "]", 2));
        close(holder);
        EXPECT_EQ(ReadAll(path), current);
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(lockPath.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(lockPath.c_str(), 0666), 0);
        host::LogCapture capture;
        EXPECT_FALSE(WriteConfigString(path, "s", "k", "4")) << "another user's lock file open to everyone";
        const struct passwd* owner = getpwuid(65534);
        const std::string shownOwner = "65534" + (owner != nullptr ? " (" + std::string(owner->pw_name) + ")" : "");
        EXPECT_TRUE(capture.Contains("lock file refused.[filePath=" + path + "][lockPath=" + lockPath + "][owner=" +
                                         shownOwner + "][mode=0666][reason=owned by another user]",
                                     2));
        EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + path + "]", 2));
        EXPECT_EQ(ReadAll(path), current);
        ASSERT_EQ(chown(lockPath.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(lockPath.c_str(), 0600), 0);
    }
    EXPECT_TRUE(WriteConfigString(path, "s", "k", "5")) << "a lock file left by a dead writer is taken over";
    EXPECT_EQ(ReadAll(path), "[s]\nk=5\n");
    EXPECT_FALSE(Exists(lockPath));
}

// A full file system: the set fails and the file keeps its old bytes, both
// when a new file would replace it and when it is rewritten in place (a
// hard-linked file). The file ends 10 bytes short of a page, so the longer
// text needs a page the file system no longer has.
TEST(AtomicReplaceFailures, FullFileSystemLeavesTheOldBytes)
{
    for (bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "in place" : "replaced");
        TempDir dir;
        std::string mountPoint = dir.File("small");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        int status = InChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
                return 77;
            }
            const std::string path = mountPoint + "/settings.ini";
            const std::string before = ConfigOfSize(4096 * 5 - 10);
            FILE* file = fopen(path.c_str(), "w");
            if (file == nullptr || fwrite(before.data(), 1, before.size(), file) != before.size() || fclose(file) != 0) {
                return 10;
            }
            if (hardLinked && link(path.c_str(), (mountPoint + "/other.ini").c_str()) != 0) {
                return 11;
            }
            // Fill every page that is left.
            int filler = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            std::string block(4096, 'f');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            close(filler);
            host::LogCapture capture;
            bool written = WriteConfigString(path, "s", "k", std::string(500, 'v'));
            if (written) {
                return 1;
            }
            if (ReadAll(path) != before) {
                return 2;
            }
            if (!capture.Contains("write config failed.[filePath=" + path + "]", 2)) {
                return 3;
            }
            if (Entries(mountPoint).size() != (hardLinked ? 3u : 2u)) {
                return 4;  // a temporary or the lock file was left
            }
            return 0;
        });
        if (status == 77) {
            GTEST_SKIP() << "no private mount namespace here (needs root): the full file system is not tested";
        }
        EXPECT_EQ(status, 0) << "1: written, 2: old bytes changed, 3: no message, 4: file left behind";
    }
}

// The swap fails after the temporary was made and written (rename refused
// by a seccomp filter in a child): the old file stays byte for byte and
// nothing else is left in the directory.
TEST(AtomicReplaceFailures, FailedSwapLeavesTheOldFile)
{
    TempDir dir;
    const std::string before = "[s]\r\nk = 1\n#c\n";
    std::string path = dir.Write("settings.ini", before);
    struct stat old;
    ASSERT_EQ(stat(path.c_str(), &old), 0);
    int status = InChild([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return 77;
        }
        host::LogCapture capture;
        if (WriteConfigString(path, "s", "k", "2")) {
            return 1;
        }
        bool logged = capture.Contains("rename file failed.[filePath=" + path + "][errorInfo=Input/output error]", 2) &&
                      capture.Contains("write config failed.[filePath=" + path + "]", 2);
        return logged ? 0 : 3;
    });
    if (status == 77) {
        GTEST_SKIP() << "no seccomp filter here";
    }
    EXPECT_EQ(status, 0) << "1: written, 3: message missing";
    EXPECT_TRUE(ReadAll(path) == before);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, old.st_ino);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"settings.ini"}) << "no temporary, no lock file";
}

// In a shared sticky directory, a link another user planted to a root-only
// file is refused (the root-only file untouched), whatever the kernel's
// protected-symlinks setting; the caller's own link there is followed.
TEST(AtomicReplaceOtherUsers, RefusesAnotherUsersLinkInASharedStickyDirectory)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    struct Case {
        const char* name;
        uid_t linkOwner;
        bool written;
    } const cases[] = {{"another user's link", 65534, false}, {"the writer's own link", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string secret = dir.Write("secret.ini", "[s]\nk=1\n");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        std::string shared = dir.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string link = shared + "/agent.ini";
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
        host::LogCapture capture;
        EXPECT_EQ(WriteConfigString(link, "s", "k", "2"), c.written);
        EXPECT_EQ(ReadAll(secret), c.written ? "[s]\nk=2\n" : "[s]\nk=1\n");
        if (!c.written) {
            EXPECT_TRUE(capture.Contains("open file refused.[filePath=" + link +
                                             "][reason=symbolic link in a shared directory owned by another user]",
                                         2));
            EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + link + "]", 2));
        }
        EXPECT_EQ(Entries(shared).size(), 1u);
    }
}

// Another user swaps the configuration file and their link to a root-only
// file in a shared sticky directory while root writes through the path: no
// write ever reaches the root-only file; each one lands in a regular file at
// the path or is refused (most are: the path changes under every write).
TEST(AtomicReplaceOtherUsers, SwappingTheFileAndALinkNeverWritesTheLinkTarget)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    TempDir dir;
    const std::string secretText = "[s]\nk=secret\n";
    std::string secret = dir.Write("secret.ini", secretText);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string path = dir.Write("shared/agent.ini", "[s]\nk=0\n");
    std::string link = shared + "/link";
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            (void)renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        }
    });
    const int threshold = host::GetLogThreshold();
    host::SetLogThreshold(3);
    int written = 0;
    for (int i = 1; i <= 300; ++i) {
        written += WriteConfigInt(path, "s", "k", i) ? 1 : 0;
    }
    done = true;
    swapper.join();
    host::SetLogThreshold(threshold);
    EXPECT_EQ(ReadAll(secret), secretText) << written << " of 300 writes landed";
}

namespace {

// One sync a commit made: of a directory or a file, which one, and the
// target's text at that moment.
struct SyncSeen {
    bool directory;
    dev_t device;
    ino_t inode;
    std::string targetText;
};
std::vector<SyncSeen> syncsSeen;
std::string watchedTarget;

int RecordSync(int fd)
{
    struct stat info {};
    (void)fstat(fd, &info);
    syncsSeen.push_back({S_ISDIR(info.st_mode), info.st_dev, info.st_ino, ReadAll(watchedTarget)});
    return fsync(fd);
}

}  // namespace

// The syncs of a commit, as made: on the usual path the new file is synced
// while the target still holds the old text, and after the rename (the
// target holds the new text) the directory that holds the target is synced,
// also when the path reaches the file through a link in another directory.
// In place, the file itself is synced once it holds the new text.
TEST(AtomicReplace, CommitSyncsTheNewFileThenAfterTheRenameItsDirectory)
{
    enum class Shape { NEW_FILE, REPLACED, BEHIND_A_LINK, HARD_LINKED };
    struct Case {
        const char* what;
        Shape shape;
    } const cases[] = {
        {"a new file", Shape::NEW_FILE},
        {"an existing file replaced", Shape::REPLACED},
        {"a file behind a link in another directory", Shape::BEHIND_A_LINK},
        {"a hard-linked file rewritten in place", Shape::HARD_LINKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.File("files").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.File("links").c_str(), 0755), 0);
        watchedTarget = dir.File("files/state");
        std::string path = watchedTarget;
        const std::string old = c.shape == Shape::NEW_FILE ? "" : "old text";
        if (c.shape != Shape::NEW_FILE) {
            dir.Write("files/state", old);
        }
        if (c.shape == Shape::BEHIND_A_LINK) {
            path = dir.File("links/state");
            ASSERT_EQ(symlink("../files/state", path.c_str()), 0);
        }
        if (c.shape == Shape::HARD_LINKED) {
            ASSERT_EQ(link(watchedTarget.c_str(), dir.File("links/other").c_str()), 0);
        }
        struct stat files;
        ASSERT_EQ(stat(dir.File("files").c_str(), &files), 0);

        syncsSeen.clear();
        SetAtomicReplaceSyncForTest(RecordSync);
        AtomicReplace replace("state");
        bool committed = replace.Begin(path) && replace.Write("new text", 8) && replace.Commit();
        SetAtomicReplaceSyncForTest(nullptr);
        ASSERT_TRUE(committed);
        ASSERT_EQ(ReadAll(watchedTarget), "new text");
        struct stat target;
        ASSERT_EQ(stat(watchedTarget.c_str(), &target), 0);

        ASSERT_FALSE(syncsSeen.empty());
        const SyncSeen& last = syncsSeen.back();
        if (c.shape == Shape::HARD_LINKED) {
            ASSERT_EQ(syncsSeen.size(), 1u);
            EXPECT_FALSE(last.directory);
            EXPECT_EQ(last.inode, target.st_ino) << "the file itself";
            EXPECT_EQ(last.targetText, "new text");
            continue;
        }
        ASSERT_EQ(syncsSeen.size(), 2u) << "the new file, then the directory";
        EXPECT_FALSE(syncsSeen[0].directory);
        EXPECT_EQ(syncsSeen[0].inode, target.st_ino) << "the new file is the one renamed in";
        EXPECT_EQ(syncsSeen[0].targetText, old) << "synced before the rename";
        EXPECT_TRUE(last.directory);
        EXPECT_TRUE(last.device == files.st_dev && last.inode == files.st_ino) << "the directory holding the file";
        EXPECT_EQ(last.targetText, "new text") << "synced after the rename";
    }
}
