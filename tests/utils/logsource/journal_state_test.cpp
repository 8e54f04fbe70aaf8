/*
 * Checks that a cursor written with SaveJournalState loads back whole with LoadJournalState, and
 * how a load treats a missing, empty or unacceptable file. A load sets the cursor only when it
 * returns LOADED. A refused file is renamed to the state path plus ".corrupt" and logged once, and
 * a later save writes a new file in its place. FormatJournalState gives the text a save writes,
 * which begins with a versioned header line and then the cursor.
 */
#include "utils/logsource/journal_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host_control.h"
#include "support/temp_dir.h"

namespace {

const std::string kCursor = "s=0b1c2d3e4f;i=1a2b;b=9f8e7d6c;m=12345678;t=5f0e1d2c3b4a;x=deadbeef";

void WriteText(const std::string& path, const std::string& text)
{
    // Binary and truncating, so the bytes land exactly as given, which lets the cases write
    // damaged files.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(JournalState, SavedCursorLoadsBackFromA0600File)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("journal.state");
    ASSERT_TRUE(SaveJournalState(state, "s=old;i=1"));
    ASSERT_TRUE(SaveJournalState(state, kCursor));  // replaced whole
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    // 07777 masks off the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string cursor;
    ASSERT_EQ(LoadJournalState(state, cursor), JournalStateLoad::LOADED);
    EXPECT_EQ(cursor, kCursor);
    // The header line and "cursor=" together take the first 28 bytes.
    EXPECT_EQ(FormatJournalState(kCursor).substr(0, 28), "zedo-journal-state 1\ncursor=");
}

TEST(JournalState, NoFileOrAnEmptyOneIsNoCursor)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("journal.state");
    // The sentinel shows that a load which finds no cursor leaves the output alone.
    std::string cursor = "kept";
    EXPECT_EQ(LoadJournalState(state, cursor), JournalStateLoad::ABSENT);
    WriteText(state, "");
    EXPECT_EQ(LoadJournalState(state, cursor), JournalStateLoad::ABSENT);
    EXPECT_EQ(cursor, "kept");
}

// A file that cannot be taken is moved aside and said once; the next save
// starts a fresh file.
TEST(JournalState, RefusedFileIsMovedAside)
{
    const std::string good = FormatJournalState(kCursor);
    std::string flipped = good;
    // The header takes 28 bytes, so byte 30 is the third byte of the cursor.
    flipped[30] ^= 1;  // a byte of the cursor
    std::string otherVersion = good;
    // Byte 19 is the version digit, right after the header's space.
    otherVersion[19] = '2';
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"checksum", flipped, "checksum mismatch"},
        {"version", otherVersion, "another version"},
        {"magic", "zedo-follow-state 1\n", "corrupt"},
        {"cut", good.substr(0, good.size() - 5), "checksum mismatch"},
        {"no crc line", "zedo-journal-state 1\ncursor=c1", "corrupt"},
        {"blank in cursor", FormatJournalState("s=1 2"), "corrupt"},
        {"empty cursor", FormatJournalState(""), "corrupt"},
        {"too large", good + std::string(JOURNAL_STATE_MAX_SIZE, 'x'), "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string state = dir.File("journal.state");
        WriteText(state, c.text);
        host::LogCapture log;
        std::string cursor = "kept";
        EXPECT_EQ(LoadJournalState(state, cursor), JournalStateLoad::REFUSED);
        EXPECT_EQ(cursor, "kept");
        EXPECT_EQ(log.Count("Journal state refused, moved aside.[stateFile=" + state + " reason=" + c.reason +
                                " movedTo=" + state + ".corrupt]",
                            2),
                  1u);
        struct stat st;
        // lstat is used so that even a symlink left at the path would count as still there.
        EXPECT_NE(lstat(state.c_str(), &st), 0);
        EXPECT_EQ(lstat((state + ".corrupt").c_str(), &st), 0);
        // The save must work on the path the refused file left empty.
        EXPECT_TRUE(SaveJournalState(state, kCursor));
        EXPECT_EQ(LoadJournalState(state, cursor), JournalStateLoad::LOADED);
        EXPECT_EQ(cursor, kCursor);
    }
}

}  // namespace
