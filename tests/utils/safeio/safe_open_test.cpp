#include "utils/safeio/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "support/temp_dir.h"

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
