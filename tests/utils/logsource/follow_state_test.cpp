/*
 * Tests the single-log follow state: SaveFollowState writes one FollowPosition to a file only its
 * owner may read, and LoadFollowState reads it back for a given followed path. Loading tells three
 * outcomes apart: LOADED; ABSENT when the file is missing or empty, with nothing logged; and
 * REFUSED when what lies at the path is damaged, of another version, for another path, too large,
 * not a regular file or another user's. A refused file is logged at level 2 and renamed aside, and
 * the output is left untouched. FormatFollowState and ParseFollowState are the text form of the
 * same file.
 */
#include "utils/logsource/follow_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "support/temp_dir.h"

namespace {

// Every field is set away from its default, so a field lost in the round trip shows.
FollowPosition Sample(const std::string& path)
{
    FollowPosition p;
    p.path = path;
    p.device = 2049;
    p.inode = 1234567;
    p.offset = 987654321;
    // The length is given because the text holds a NUL; the 15 bytes keep the NUL, the 0xff and
    // the tail after them.
    p.head = std::string("line one\n\0\xff tail", 15);
    p.modified = 1765500000123456789;
    p.rotating = true;
    p.rotatedDevice = 2049;
    p.rotatedInode = 7654321;
    p.rotatedOffset = 42;
    return p;
}

void ExpectSame(const FollowPosition& a, const FollowPosition& b)
{
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.head, b.head);
    EXPECT_EQ(a.modified, b.modified);
    EXPECT_EQ(a.rotating, b.rotating);
    EXPECT_EQ(a.rotatedDevice, b.rotatedDevice);
    EXPECT_EQ(a.rotatedInode, b.rotatedInode);
    EXPECT_EQ(a.rotatedOffset, b.rotatedOffset);
}

TEST(FollowState, SavedPlaceLoadsBackFromA0600File)
{
    testsupport::TempDir dir;
    std::string state = dir.File("tail.state");
    std::string followed = "/var/log/my app.log";
    FollowPosition saved = Sample(followed);
    ASSERT_TRUE(SaveFollowState(state, saved));
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    saved.offset = 5;
    saved.rotating = false;
    saved.head.clear();
    // The second save has a smaller offset, no rotation and no head, so any byte left over from
    // the first would show in the load.
    ASSERT_TRUE(SaveFollowState(state, saved));  // replaced whole
    FollowPosition loaded;
    ASSERT_EQ(LoadFollowState(state, followed, loaded), FollowStateLoad::LOADED);
    ExpectSame(loaded, saved);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = testsupport::ReadAll(state);
    EXPECT_EQ(text.rfind("zedo-follow-state 1 ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(FollowState, MissingOrEmptyFileIsNoSavedPlace)
{
    testsupport::TempDir dir;
    host::LogCapture log;
    FollowPosition out;
    // A missing file and an empty one both mean no saved place, and neither is logged.
    EXPECT_EQ(LoadFollowState(dir.File("none"), "/x", out), FollowStateLoad::ABSENT);
    EXPECT_EQ(LoadFollowState(dir.Write("empty", ""), "/x", out), FollowStateLoad::ABSENT);
    EXPECT_TRUE(log.Records().empty());
}

// Whatever is found at the state file's path that cannot be taken is logged,
// moved aside to <name>.corrupt, and the caller starts without a place.
TEST(FollowState, FileThatCannotBeTakenIsMovedAside)
{
    const std::string followed = "/var/log/app.log";
    const std::string good = FormatFollowState(Sample(followed));
    std::string otherVersion = good;
    // The first " 1 " is the version after the magic, so this gives version 2 with the rest
    // unchanged.
    otherVersion.replace(otherVersion.find(" 1 "), 3, " 2 ");
    std::string flipped = good;
    // The byte third from the end is always changed, to 2 if it is 1 and to 1 otherwise; the
    // checksum must catch it.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == '1' ? '2' : '1';
    enum class Kind { Text, Fifo, Directory, OtherUsersFileBehindLink };
    struct Case {
        const char* what;
        Kind kind;
        std::string text;
        const char* reason;
    } cases[] = {
        {"corrupt", Kind::Text, "this is not a state file\n", "corrupt"},
        {"cut short", Kind::Text, good.substr(0, good.size() / 2), "corrupt"},
        {"a byte changed", Kind::Text, flipped, "checksum mismatch"},
        {"another version", Kind::Text, otherVersion, "another version"},
        {"for another path", Kind::Text, FormatFollowState(Sample("/var/log/other.log")), "for another path"},
        {"too large", Kind::Text, std::string(FOLLOW_STATE_MAX_SIZE + 10, 'x'), "too large"},
        {"a FIFO", Kind::Fifo, "", "not a regular file"},
        {"a directory", Kind::Directory, "", "not a regular file"},
        {"a link to another user's file", Kind::OtherUsersFileBehindLink, good, "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string state = dir.File("tail.state");
        switch (c.kind) {
        case Kind::Text:
            dir.Write("tail.state", c.text);
            break;
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
            break;
        case Kind::Directory:
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
            break;
        case Kind::OtherUsersFileBehindLink: {
            if (geteuid() != 0) {
                continue;  // needs root to give a file to another user
            }
            std::string theirs = dir.Write("theirs", c.text);
            // Gives the file to another uid and reaches it through a link at the state path.
            ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
            ASSERT_EQ(symlink(theirs.c_str(), state.c_str()), 0);
            break;
        }
        }
        host::LogCapture log;
        FollowPosition out;
        // A refused load must leave the output as it was, shown by this offset.
        out.offset = 77;
        EXPECT_EQ(LoadFollowState(state, followed, out), FollowStateLoad::REFUSED);
        EXPECT_EQ(out.offset, 77);
        EXPECT_TRUE(log.Contains("Follow state refused, moved aside.[stateFile=" + state + " reason=" + c.reason +
                                     " movedTo=" + state + ".corrupt]",
                                 2));
        struct stat st;
        // lstat looks at the path itself, so a moved link or FIFO counts as gone.
        EXPECT_NE(lstat(state.c_str(), &st), 0);
        EXPECT_EQ(lstat((state + ".corrupt").c_str(), &st), 0);
        // The next save starts a fresh file.
        if (c.kind != Kind::Directory) {
            EXPECT_TRUE(SaveFollowState(state, Sample(followed)));
            EXPECT_EQ(LoadFollowState(state, followed, out), FollowStateLoad::LOADED);
        }
    }
}

// A second bad file goes beside the first: the copy moved aside earlier,
// which someone may still want to look at, is never overwritten, and the
// log names where each one went.
TEST(FollowState, SecondBadFileKeepsTheFirstCopyMovedAside)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("tail.state");
    const std::string followed = "/var/log/app.log";
    const char* const texts[] = {"first bad file\n", "second bad file\n"};
    // The first bad file goes to .corrupt, and the second to .corrupt.1 because .corrupt is taken.
    const std::string targets[] = {state + ".corrupt", state + ".corrupt.1"};
    for (int i = 0; i < 2; ++i) {
        dir.Write("tail.state", texts[i]);
        host::LogCapture log;
        FollowPosition out;
        EXPECT_EQ(LoadFollowState(state, followed, out), FollowStateLoad::REFUSED);
        EXPECT_TRUE(log.Contains("Follow state refused, moved aside.[stateFile=" + state +
                                     " reason=corrupt movedTo=" + targets[i] + "]",
                                 2));
    }
    EXPECT_EQ(testsupport::ReadAll(targets[0]), texts[0]);
    EXPECT_EQ(testsupport::ReadAll(targets[1]), texts[1]);
}

// A save through another user's link to a directory, in a shared sticky
// directory, is refused and makes no file there: an early save used to
// create the empty state file by name first, through the link.
TEST(FollowState, RefusedSaveMakesNoFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a link of another user needs root to make";
    }
    testsupport::TempDir dir;
    std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    // mkdir's mode is cut by the umask, so chmod makes sure of the sticky, world-writable mode.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(dir.File("private").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.File("private").c_str(), (shared + "/d").c_str()), 0);
    // lchown changes the link itself, not the directory it names; a gid of -1 leaves the group as
    // it is.
    ASSERT_EQ(lchown((shared + "/d").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    host::LogCapture log;
    EXPECT_FALSE(SaveFollowState(shared + "/d/tail.state", Sample("/var/log/app.log")));
    EXPECT_TRUE(log.Contains("Failed to save follow state.[stateFile=" + shared + "/d/tail.state]", 2));
    struct stat st;
    EXPECT_NE(lstat(dir.File("private/tail.state").c_str(), &st), 0) << "a file made through the link";
}

TEST(FollowState, ParseRefusesEveryDamagedField)
{
    const std::string good = FormatFollowState(Sample("/a"));
    FollowPosition out;
    std::string reason;
    ASSERT_TRUE(ParseFollowState(good, "", out, reason));
    // Any single byte changed in the body breaks the checksum or the syntax.
    size_t body = good.find("path=");
    // Each byte from "path=" up to, but not including, the final line feed is set to '0', or to
    // '1' where it already is '0'.
    for (size_t i = body; i + 1 < good.size(); ++i) {
        std::string bad = good;
        bad[i] = bad[i] == '0' ? '1' : '0';
        EXPECT_FALSE(ParseFollowState(bad, "", out, reason)) << "byte " << i;
    }
    // A text without its final line feed fails, and so does the whole text twice over.
    EXPECT_FALSE(ParseFollowState(good.substr(0, good.size() - 1), "", out, reason));  // no line feed
    EXPECT_FALSE(ParseFollowState(good + good, "", out, reason));
}

}  // namespace
