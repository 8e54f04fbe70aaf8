#include "utils/safeio/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

using testsupport::TempDir;

namespace {

constexpr uid_t kOtherUser = 65534;

std::string ReadDescriptor(int fd)
{
    std::string text(256, '\0');
    ssize_t got = pread(fd, &text[0], text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// A link named name in directory, to target, owned by owner.
void MakeLink(const std::string& target, const std::string& link, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0) << link;
}

}  // namespace

// Where a link lies and who owns it decides whether it is followed, as the
// kernel's protected-symlinks rule would decide, whatever its setting.
TEST(SafeOpen, FollowsLinksAsTheProtectedSymlinksRuleWould)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    struct Case {
        const char* name;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t linkOwner;
        bool linkIsDirectoryPart;  // the link stands for a directory on the way
        bool followed;
    } const cases[] = {
        {"sticky shared directory, another user's link", 01777, 0, kOtherUser, false, false},
        {"sticky shared directory, the caller's link", 01777, 0, 0, false, true},
        {"sticky shared directory, link of the directory's owner", 01777, kOtherUser, kOtherUser, false, true},
        {"shared directory without the sticky bit", 0777, 0, kOtherUser, false, true},
        {"sticky directory others cannot write", 01755, 0, kOtherUser, false, true},
        {"another user's link as a directory part", 01777, 0, kOtherUser, true, false},
        {"the caller's link as a directory part", 01777, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string secret = dir.Write("secret.txt", "secret");
        ASSERT_EQ(mkdir(dir.File("inner").c_str(), 0700), 0);
        dir.Write("inner/secret.txt", "inner secret");
        std::string shared = dir.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, 0), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.directoryMode), 0);
        std::string path;
        if (c.linkIsDirectoryPart) {
            MakeLink(dir.File("inner"), shared + "/d", c.linkOwner);
            path = shared + "/d/secret.txt";
        } else {
            MakeLink("../secret.txt", shared + "/log", c.linkOwner);
            path = shared + "/log";
        }
        SafeOpenRefusal refusal = SafeOpenRefusal::PATH_CHANGED;
        errno = 0;
        UniqueFd fd(SafeOpenRegularForRead(path.c_str(), nullptr, &refusal));
        EXPECT_EQ(fd.IsOpen(), c.followed);
        if (c.followed) {
            EXPECT_EQ(ReadDescriptor(fd.Get()), c.linkIsDirectoryPart ? "inner secret" : "secret");
            EXPECT_EQ(refusal, SafeOpenRefusal::NONE);
        } else {
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(refusal, SafeOpenRefusal::UNSAFE_LINK);
        }
    }
}

// What lies at the end of the path, and what the open reports for it.
TEST(SafeOpen, OpensOnlyRegularFilesAndSaysWhyNot)
{
    TempDir dir;
    dir.Write("file", "text");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub/../file", dir.File("relative").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("relative").c_str(), dir.File("chain").c_str()), 0);
    ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
    ASSERT_EQ(symlink("sub/new.txt", dir.File("dangling").c_str()), 0);
    struct Case {
        const char* path;
        bool allowMissing;
        bool opened;
        int error;                 // when not opened
        const char* name;          // the last component found, when opened
        bool fileOpen;
    } const cases[] = {
        {"file", false, true, 0, "file", true},
        {"sub/../file", false, true, 0, "file", true},
        {"./sub/.//../file", false, true, 0, "file", true},
        {"relative", false, true, 0, "file", true},
        {"chain", false, true, 0, "file", true},
        {"fifo", false, false, EINVAL, nullptr, false},
        {"sub", false, false, EISDIR, nullptr, false},
        {"sub/", true, false, EISDIR, nullptr, false},
        {"file/", false, false, ENOTDIR, nullptr, false},
        {"file/x", false, false, ENOTDIR, nullptr, false},
        {"missing", false, false, ENOENT, nullptr, false},
        {"missing", true, true, 0, "missing", false},
        {"nodir/missing", true, false, ENOENT, nullptr, false},
        {"dangling", true, true, 0, "new.txt", false},
        {"dangling", false, false, ENOENT, nullptr, false},
        {"loop", true, false, ELOOP, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SafeOpenResult result;
        errno = 0;
        bool opened = SafeOpen(dir.File(c.path), O_RDONLY, c.allowMissing, result);
        int error = errno;
        EXPECT_EQ(opened, c.opened);
        if (!c.opened) {
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(result.file.IsOpen());
            EXPECT_FALSE(result.directory.IsOpen());
            continue;
        }
        EXPECT_EQ(result.name, c.name);
        EXPECT_EQ(result.file.IsOpen(), c.fileOpen);
        EXPECT_TRUE(result.directory.IsOpen());
        if (c.fileOpen) {
            EXPECT_EQ(ReadDescriptor(result.file.Get()), "text");
            EXPECT_TRUE(S_ISREG(result.info.st_mode));
            EXPECT_EQ(fcntl(result.file.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
    }
    SafeOpenResult plain;
    ASSERT_TRUE(SafeOpen(dir.File("file"), O_RDWR, false, plain));
    EXPECT_EQ(plain.resolvedPath, dir.File("file")) << "the caller's text when no link was met";
    EXPECT_EQ(fcntl(plain.file.Get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// Another user swaps a file and a link to a root-only file in a shared
// sticky directory as fast as they can: every open gives the harmless file
// or a refusal, never the root-only file.
TEST(SafeOpen, SwappingAFileAndALinkNeverOpensTheLinkTarget)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    TempDir dir;
    dir.Write("secret.txt", "secret");
    std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    dir.Write("shared/plain", "harmless");
    MakeLink(dir.File("secret.txt"), shared + "/link", kOtherUser);
    ASSERT_EQ(link((shared + "/plain").c_str(), (shared + "/log").c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (bool toLink = true; !done; toLink = !toLink) {
            (void)renameat2(AT_FDCWD, (shared + "/link").c_str(), AT_FDCWD, (shared + "/log").c_str(),
                            RENAME_EXCHANGE);
        }
    });
    int harmless = 0;
    int refused = 0;
    int leaked = 0;
    for (int i = 0; i < 5000; ++i) {
        UniqueFd fd(SafeOpenRegularForRead((shared + "/log").c_str()));
        if (!fd) {
            ++refused;
            EXPECT_EQ(errno, EACCES);
            continue;
        }
        std::string text = ReadDescriptor(fd.Get());
        if (text == "secret") {
            ++leaked;
        } else {
            ++harmless;
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(harmless + refused, 0);
}

// Writers that replace the file by renaming a new one over it, as the
// configuration writer does, while others open it: a name replaced between
// the look and the open is looked at again, so every open gives one whole
// version, never a refusal. Concurrent configuration writers were refused
// with "path changed between the checks" before.
TEST(SafeOpen, FileRenamedOverWhileOpeningIsOpenedNotRefused)
{
    TempDir dir;
    const std::string target = dir.Write("config", "version");
    const std::string next = dir.File("next");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            dir.Write("next", "version");
            (void)rename(next.c_str(), target.c_str());
        }
    });
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        UniqueFd fd(SafeOpenRegularForRead(target.c_str()));
        if (!fd) {
            ++refused;
            continue;
        }
        EXPECT_EQ(ReadDescriptor(fd.Get()), "version");
    }
    done = true;
    writer.join();
    EXPECT_EQ(refused, 0);
}

namespace {

// What the look hook puts at the name, once, between the look and the open
// (KEEPS_CHANGING: a new regular file at every open).
enum class Planted { OTHER_FILE, FIFO, DIRECTORY, OTHERS_LINK_TO_THE_SAME_FILE, KEEPS_CHANGING };

struct SwapPlan {
    Planted what = Planted::OTHER_FILE;
    int swaps = 0;
};
SwapPlan plan;

void PutRegularFile(int directory, const char* name, const char* text)
{
    UniqueFd fd(openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.IsOpen());
    ASSERT_TRUE(WriteAll(fd.Get(), text, strlen(text)));
}

// The file that was looked at goes to "looked-at", and the plan's thing
// takes its name.
void SwapAtTheOpen(int directory, const char* name)
{
    if (plan.swaps == 0) {
        return;
    }
    if (plan.what != Planted::KEEPS_CHANGING) {
        --plan.swaps;
    }
    ASSERT_EQ(renameat(directory, name, directory, "looked-at"), 0);
    switch (plan.what) {
        case Planted::OTHER_FILE:
        case Planted::KEEPS_CHANGING:
            PutRegularFile(directory, name, "other");
            break;
        case Planted::FIFO:
            ASSERT_EQ(mkfifoat(directory, name, 0666), 0);
            break;
        case Planted::DIRECTORY:
            ASSERT_EQ(mkdirat(directory, name, 0755), 0);
            break;
        case Planted::OTHERS_LINK_TO_THE_SAME_FILE:
            ASSERT_EQ(symlinkat("looked-at", directory, name), 0);
            ASSERT_EQ(fchownat(directory, name, kOtherUser, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW), 0);
            break;
    }
}

}  // namespace

// Something else put at the name between the look and the open, at exactly
// that moment (a hook), in a shared sticky directory. Two checks guard the
// gap, and each case fails if either is taken away: the open neither
// follows a link nor waits (a link the protected-symlinks rule forbids,
// even to the very file looked at, is never followed; a FIFO never holds
// the open), and fstat after the open must show the file that was looked
// at (a FIFO or a directory opened in the gap is not taken for the
// regular file). What is found is looked at again: another regular file is
// opened, and a name that changes at every open is refused.
TEST(SafeOpen, NameSwappedBetweenTheLookAndTheOpenIsNeverTakenForTheFileLookedAt)
{
    struct Case {
        const char* what;
        Planted planted;
        bool opened;
        int error;
        SafeOpenRefusal refusal;
        bool needsRoot;
    } const cases[] = {
        {"another regular file", Planted::OTHER_FILE, true, 0, SafeOpenRefusal::NONE, false},
        {"a FIFO", Planted::FIFO, false, EINVAL, SafeOpenRefusal::NONE, false},
        {"a directory", Planted::DIRECTORY, false, EISDIR, SafeOpenRefusal::NONE, false},
        {"another user's link to the file looked at", Planted::OTHERS_LINK_TO_THE_SAME_FILE, false, EACCES,
         SafeOpenRefusal::UNSAFE_LINK, true},
        {"a new file at every open", Planted::KEEPS_CHANGING, false, EACCES, SafeOpenRefusal::PATH_CHANGED, false},
    };
    for (int accessMode : {O_RDONLY, O_RDWR}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (accessMode == O_RDONLY ? ", read-only" : ", read-write"));
            if (c.needsRoot && geteuid() != 0) {
                continue;  // a link of another user needs root to make
            }
            TempDir dir;
            const std::string shared = dir.File("shared");
            ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            const std::string path = dir.Write("shared/log", "looked at");
            plan = SwapPlan{c.planted, 1};
            SetSafeOpenLookHookForTest(SwapAtTheOpen);

            SafeOpenResult result;
            std::atomic<bool> returned{false};
            bool opened = false;
            int error = 0;
            std::thread opener([&] {
                opened = SafeOpen(path, accessMode, false, result);
                error = errno;
                returned = true;
            });
            // A FIFO that held the open is given a writer, so the case
            // fails instead of the run hanging.
            bool held = !testsupport::WaitFor([&] { return returned.load(); }, std::chrono::seconds(10));
            if (held) {
                UniqueFd writer(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            }
            opener.join();
            SetSafeOpenLookHookForTest(nullptr);

            EXPECT_FALSE(held) << "the open waited on what was put at the name";
            ASSERT_EQ(opened, c.opened) << "errno " << error;
            if (!c.opened) {
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(result.refusal, c.refusal);
                EXPECT_FALSE(result.file.IsOpen());
                continue;
            }
            struct stat now;
            ASSERT_EQ(fstat(result.file.Get(), &now), 0);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_ino, result.info.st_ino) << "the result describes what was opened";
            EXPECT_EQ(ReadDescriptor(result.file.Get()), "other") << "the file at the name now, looked at again";
        }
    }
}
