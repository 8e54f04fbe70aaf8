/*
 * Checks ParseJournalCursor, which takes the sequence id from the s= field and the entry number
 * from the i= field of a journal cursor. It also checks SameJournalEntry, which compares two
 * cursors by that pair when both parse, and by their text otherwise.
 */
#include "utils/logsource/journal_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// 32 lower-case hex digits. The upper-case cursor also yields this id, so the parser stores the id
// in lower case.
const std::string kId = "cde30428565d4dafa5e69333deaec82c";

TEST(ParseJournalCursor, ReadsTheSequencePlace)
{
    // Fields may come in any order and others are ignored. i= must be 1 to 16 hex digits and
    // appear only once, and s= exactly 32 hex digits.
    const struct {
        const char* what;
        std::string cursor;
        bool ok;
        uint64_t number;
    } cases[] = {
        {"as journalctl prints it",
         "s=" + kId + ";i=154;b=59c8efc6b464446aaf7d5a76ac0daf87;m=1257a416;t=662890165e75d;x=b133c9d9f0f2d8b0", true,
         0x154},
        {"only the sequence fields", "s=" + kId + ";i=1", true, 1},
        {"in another order", "b=59c8;i=ff;x=1;s=" + kId, true, 0xff},
        {"upper-case hex", "s=CDE30428565D4DAFA5E69333DEAEC82C;i=FF", true, 0xff},
        {"the largest number", "s=" + kId + ";i=ffffffffffffffff", true, UINT64_MAX},
        {"no number", "s=" + kId + ";b=1", false, 0},
        {"no sequence id", "i=154;b=1", false, 0},
        {"an empty number", "s=" + kId + ";i=", false, 0},
        {"a number past 64 bits", "s=" + kId + ";i=10000000000000000", false, 0},
        {"a number not hex", "s=" + kId + ";i=12g", false, 0},
        {"an id one digit short", "s=" + kId.substr(1) + ";i=1", false, 0},
        {"an id not hex", "s=" + kId.substr(1) + "z;i=1", false, 0},
        {"a number twice", "s=" + kId + ";i=1;i=2", false, 0},
        {"another program's cursor", "c12", false, 0},
        {"empty", "", false, 0},
    };
    for (const auto& c : cases) {
        JournalSequence sequence;
        // Set beforehand so that a failed parse can be seen to leave number unchanged; id is not
        // checked on failure.
        sequence.number = 7;
        ASSERT_EQ(ParseJournalCursor(c.cursor, sequence), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(sequence.id, kId) << c.what;
            EXPECT_EQ(sequence.number, c.number) << c.what;
        } else {
            EXPECT_EQ(sequence.number, 7u) << c.what << ": left untouched";
        }
    }
}

TEST(SameJournalEntry, ComparesTheSequencePlaceElseTheText)
{
    // A different x= and upper-case i= digits do not make the entries differ, since only s= and i=
    // are compared when both parse. A cursor that parses never matches one that does not.
    const std::string entry = "s=" + kId + ";i=1a;b=1;m=2;t=3;x=4";
    EXPECT_TRUE(SameJournalEntry(entry, "s=" + kId + ";i=1A;b=1;m=2;t=3;x=5"));
    EXPECT_FALSE(SameJournalEntry(entry, "s=" + kId + ";i=1b;b=1;m=2;t=3;x=4"));
    EXPECT_FALSE(SameJournalEntry(entry, "s=" + std::string(32, 'a') + ";i=1a;b=1;m=2;t=3;x=4"));
    EXPECT_TRUE(SameJournalEntry("c3", "c3"));
    EXPECT_FALSE(SameJournalEntry("c3", "c4"));
    EXPECT_FALSE(SameJournalEntry(entry, "c3"));
}

}  // namespace
