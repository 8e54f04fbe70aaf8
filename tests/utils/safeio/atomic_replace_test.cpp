#include "utils/safeio/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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
