/*
 * Tests AtomicReplace, which replaces a file's content as a whole. Begin opens the existing file
 * for reading through Current() and CurrentInfo(), Write adds the new bytes in pieces, and Commit
 * puts them at the path as a file with a new inode that keeps the old mode. The tests also cover
 * three other cases: destruction without Commit leaves the old file and no leftovers; a path with
 * no file is created under the umask; and Begin refuses directories, FIFOs and missing parents,
 * logging each refusal once.
 */
#include "utils/file/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

namespace {

// Names in the directory other than "." and "..". A directory that cannot be opened gives an empty
// list, because the loop never starts.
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

// pread reads from offset 0 and leaves the descriptor's own offset alone, so the text can be read
// whatever Current() has done. A failed read, such as one on -1, gives an empty string rather than
// a negative resize.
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
        // The same inode as before Begin shows that Current() is the original file, not a copy.
        EXPECT_EQ(replace.CurrentInfo().st_ino, before.st_ino);
        EXPECT_TRUE(replace.Write("ne", 2));
        EXPECT_TRUE(replace.Write("w", 1));
        EXPECT_TRUE(replace.Commit());
        EXPECT_FALSE(replace.Commit()) << "one commit per Begin";
    }
    EXPECT_EQ(testsupport::ReadAll(path), "new");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode means the path now names another file rather than the old one rewritten. Its
    // permission bits still match the 0640 set before Begin.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    {
        AtomicReplace replace("state");
        ASSERT_TRUE(replace.Begin(path));
        EXPECT_TRUE(replace.Write("lost", 4));
    }
    EXPECT_EQ(testsupport::ReadAll(path), "new") << "destroyed without Commit";

    std::string fresh = dir.File("fresh");
    // With umask 077 the created file is expected at 0600. The old mask is put back at once so
    // that later tests are unaffected.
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
    // Only "state" and "fresh" remain, so neither the abandoned write nor the two commits left a
    // temporary file behind.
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
    // The three paths are a directory, a FIFO, and a path under a directory that does not exist.
    // Each must give exactly one record, at level 2.
    for (const std::string& path : {dir.Path(), dir.File("fifo"), dir.File("no/such")}) {
        SCOPED_TRACE(path);
        host::LogCapture capture;
        AtomicReplace replace("state");
        EXPECT_FALSE(replace.Begin(path));
        EXPECT_TRUE(capture.Contains("open file failed.", 2));
        EXPECT_EQ(capture.Records().size(), 1u);
    }
}
