/*
 * Checks MoveAside, which renames a file to the first free one of its aside names (name.corrupt,
 * then name.corrupt.1 and up, MOVE_ASIDE_NAMES in all) and reports the new name through an out
 * parameter. Each case runs twice. One run uses the default rename. The other installs
 * NoExclusiveRename through SetMoveAsideRenameForTest, so the code taken when the file system has
 * no exclusive rename runs too. Both a directory descriptor with a relative name and AT_FDCWD with
 * a full path are tried, and no file moved aside earlier may be overwritten.
 */
#include "utils/safeio/move_aside.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/safeio/posix_io.h"

using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

// Takes the renameat2 arguments and always fails with EINVAL, the answer a file system gives when
// it does not support the requested rename flags.
int NoExclusiveRename(int, const char*, int, const char*, unsigned int)
{
    errno = EINVAL;
    return -1;
}

// Runs a test with the exclusive rename the file system offers, or as on
// one without it.
class RenameMode {
public:
    explicit RenameMode(bool exclusive)
    {
        SetMoveAsideRenameForTest(exclusive ? nullptr : NoExclusiveRename);
    }
    // Puts the default rename back, so a failing assertion cannot leave the replacement installed
    // for later tests.
    ~RenameMode() { SetMoveAsideRenameForTest(nullptr); }
};

// Suffix for a candidate index: 0 gives .corrupt and 3 gives .corrupt.3.
std::string Aside(int index)
{
    return index == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(index);
}

bool Exists(const std::string& path)
{
    struct stat info {};
    // Uses lstat, so a link counts as present even when what it names is missing.
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// The bad file goes to the first free name; every copy moved aside before,
// and the bad file itself, keeps its bytes.
TEST(MoveAside, TakesTheFirstFreeNameAndKeepsEarlierCopies)
{
    struct Case {
        const char* what;
        bool present;          // the file to move is there
        std::vector<int> taken;  // names already taken (0: .corrupt, N: .corrupt.N)
        bool moved;
        int expectedIndex;
        int expectedErrno;
    };
    // Holds every index from 0 to MOVE_ASIDE_NAMES - 1, so the every-name-taken case leaves no
    // free name and must end in EEXIST.
    std::vector<int> all;
    for (int i = 0; i < MOVE_ASIDE_NAMES; ++i) {
        all.push_back(i);
    }
    const Case cases[] = {
        {"target free", true, {}, true, 0, 0},
        {".corrupt taken", true, {0}, true, 1, 0},
        {"several taken", true, {0, 1, 2, 3}, true, 4, 0},
        {"a gap is used", true, {0, 2}, true, 1, 0},
        {"every name taken", true, all, false, -1, EEXIST},
        {"source already gone", false, {}, false, -1, ENOENT},
    };
    for (bool exclusive : {true, false}) {
        for (bool relative : {true, false}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (exclusive ? "" : ", no exclusive rename") +
                             (relative ? ", directory relative" : ", path"));
                RenameMode mode(exclusive);
                TempDir dir;
                if (c.present) {
                    dir.Write("state", "bad bytes");
                }
                for (int index : c.taken) {
                    dir.Write("state" + Aside(index), "earlier " + std::to_string(index));
                }
                UniqueFd dirFd(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(dirFd.IsOpen());
                const std::string name = relative ? "state" : dir.File("state");
                // Preset to a non-empty value, so a failed move is seen to clear it.
                std::string movedTo = "stale";
                errno = 0;
                bool moved = MoveAside(relative ? dirFd.Get() : AT_FDCWD, name, movedTo);
                int error = errno;

                EXPECT_EQ(moved, c.moved);
                for (int index : c.taken) {
                    EXPECT_EQ(ReadAll(dir.File("state" + Aside(index))), "earlier " + std::to_string(index))
                        << "a copy moved aside before is never replaced";
                }
                if (!c.moved) {
                    EXPECT_EQ(error, c.expectedErrno);
                    EXPECT_EQ(movedTo, "");
                    EXPECT_EQ(Exists(dir.File("state")), c.present) << "a file that could not move stays";
                    continue;
                }
                // Built from the name as given, so the relative run expects state.corrupt.N and
                // the path run expects the full path.
                EXPECT_EQ(movedTo, name + Aside(c.expectedIndex)) << "named as the file was given";
                EXPECT_EQ(ReadAll(dir.File("state" + Aside(c.expectedIndex))), "bad bytes");
                EXPECT_FALSE(Exists(dir.File("state"))) << "the old name is free";
            }
        }
    }
}

// A symbolic link is moved as itself, never through to what it names.
TEST(MoveAside, MovesALinkNotItsTarget)
{
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive rename" : "no exclusive rename");
        RenameMode mode(exclusive);
        TempDir dir;
        std::string elsewhere = dir.Write("elsewhere", "theirs");
        ASSERT_EQ(symlink(elsewhere.c_str(), dir.File("state").c_str()), 0);
        // With .corrupt taken, the link must go to .corrupt.1. Reading it back with readlink shows
        // that the link itself moved and that its target kept its text.
        dir.Write("state.corrupt", "earlier");
        std::string movedTo;
        ASSERT_TRUE(MoveAside(AT_FDCWD, dir.File("state"), movedTo));
        EXPECT_EQ(movedTo, dir.File("state.corrupt.1"));
        // readlink adds no terminator, so the zeroed buffer and the size less one keep target a C
        // string.
        char target[256] = {};
        EXPECT_GT(readlink(movedTo.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_EQ(std::string(target), elsewhere);
        EXPECT_EQ(ReadAll(elsewhere), "theirs");
        EXPECT_EQ(ReadAll(dir.File("state.corrupt")), "earlier");
    }
}
