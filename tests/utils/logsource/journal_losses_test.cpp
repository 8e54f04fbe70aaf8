#include "utils/logsource/journal_losses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const std::string kSequence(32, 'a');
const std::string kOther(32, 'b');

std::string Cursor(unsigned long long number, const std::string& id = kSequence)
{
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", number);
    return "s=" + id + ";i=" + hex + ";b=0123;m=1;t=2;x=3";
}

// A reader about to start at a cursor: the question is due at once and is
// answered before anything is read.
TEST(JournalLossTracker, AtAStartTheEntriesGoneAfterTheCursorAreCounted)
{
    const struct {
        const char* what;
        bool included;  // the reader starts at the cursor's entry, not after it
        std::string answer;
        JournalCheckOutcome outcome;
        uint64_t removed;
    } cases[] = {
        {"the cursor's entry is there", false, Cursor(10), JournalCheckOutcome::NOTHING_REMOVED, 0},
        {"an older entry is the first", false, Cursor(4), JournalCheckOutcome::NOTHING_REMOVED, 0},
        {"the oldest is the next one", false, Cursor(11), JournalCheckOutcome::NOTHING_REMOVED, 0},
        {"one removed", false, Cursor(12), JournalCheckOutcome::REMOVED, 1},
        {"removed up to the oldest", false, Cursor(50), JournalCheckOutcome::REMOVED, 39},
        {"from the cursor, itself there", true, Cursor(10), JournalCheckOutcome::NOTHING_REMOVED, 0},
        {"from the cursor, itself removed too", true, Cursor(50), JournalCheckOutcome::REMOVED, 40},
        {"a journal started anew", false, Cursor(3, kOther), JournalCheckOutcome::SEQUENCE_CHANGED, 0},
        {"nothing at or after the cursor", false, "", JournalCheckOutcome::NOTHING_REMOVED, 0},
        {"an answer without a sequence place", false, "c5", JournalCheckOutcome::NO_ANSWER, 0},
    };
    for (const auto& c : cases) {
        JournalLossTracker tracker;
        tracker.Start(Cursor(10), c.included);
        ASSERT_TRUE(tracker.Pending()) << c.what;
        EXPECT_EQ(tracker.CheckCursor(), Cursor(10)) << c.what;
        const JournalCheckResult result = tracker.Settle(c.answer, false);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.removed, c.removed) << c.what;
        EXPECT_EQ(result.after, Cursor(10)) << c.what;
        EXPECT_EQ(tracker.Removed(), c.removed) << c.what;
        EXPECT_FALSE(tracker.Pending()) << c.what;
        // The reader then reads the first entry there: no gap to ask about.
        if (c.outcome == JournalCheckOutcome::REMOVED) {
            tracker.Read(c.answer);
            EXPECT_FALSE(tracker.Pending()) << c.what << ": counted once";
        }
    }
}

TEST(JournalLossTracker, ACursorWithoutASequencePlaceIsNotTracked)
{
    JournalLossTracker tracker;
    tracker.Start("c10", false);
    EXPECT_FALSE(tracker.Pending());
    tracker.Read("c11");
    tracker.Read("c20");
    EXPECT_FALSE(tracker.Pending());
}

// While a reader runs, a gap is asked about at the entry before it; entries
// read since are left out of the count, and so is all after the last one
// read (it may be on its way).
TEST(JournalLossTracker, WhileReadingAGapIsCountedUpToTheLastEntryRead)
{
    JournalLossTracker tracker;
    tracker.Read(Cursor(11));
    tracker.Read(Cursor(12));
    EXPECT_FALSE(tracker.Pending()) << "no gap";
    tracker.Read(Cursor(20));
    ASSERT_TRUE(tracker.Pending());
    EXPECT_EQ(tracker.CheckCursor(), Cursor(12));
    tracker.Read(Cursor(25));
    tracker.Read(Cursor(26));

    // Gone before 30: 13..26 unread but for 20, 25 and 26.
    JournalCheckResult result = tracker.Settle(Cursor(30), true);
    EXPECT_EQ(result.outcome, JournalCheckOutcome::REMOVED);
    EXPECT_EQ(result.removed, 11u);
    EXPECT_FALSE(tracker.Pending());

    // Then 27..30 are passed over: asked about from 26 on.
    tracker.Read(Cursor(31));
    ASSERT_TRUE(tracker.Pending());
    EXPECT_EQ(tracker.CheckCursor(), Cursor(26));
    result = tracker.Settle(Cursor(31), true);
    EXPECT_EQ(result.removed, 4u);
    EXPECT_EQ(tracker.Removed(), 15u);

    // A gap whose place is still there: nothing removed.
    tracker.Read(Cursor(40));
    ASSERT_TRUE(tracker.Pending());
    result = tracker.Settle(Cursor(31), true);
    EXPECT_EQ(result.outcome, JournalCheckOutcome::NOTHING_REMOVED);
    EXPECT_EQ(tracker.Removed(), 15u);

    // Another sequence id is no gap.
    tracker.Read(Cursor(1, kOther));
    EXPECT_FALSE(tracker.Pending());
    tracker.Read(Cursor(2, kOther));
    EXPECT_FALSE(tracker.Pending());
}

// A reader started again (after its child ended, or at an older safe cursor)
// keeps a place still to ask about; what it will read again is not counted
// as read, and all unread after the place counts since no reader runs.
TEST(JournalLossTracker, AStartKeepsAnOlderPlaceAndForgetsWhatComesAgain)
{
    const struct {
        const char* what;
        unsigned long long restart;  // the cursor started after
        uint64_t removed;
    } cases[] = {
        {"after the last entry read", 26, 27 - 3},     // 13..39 but for 20, 25, 26
        {"after an entry read since the place", 20, 27 - 1},  // 25 and 26 come again
        {"at the place", 12, 27},
    };
    for (const auto& c : cases) {
        JournalLossTracker tracker;
        tracker.Read(Cursor(12));
        for (unsigned long long n : {20, 25, 26}) {
            tracker.Read(Cursor(n));
        }
        tracker.Start(Cursor(c.restart), false);
        ASSERT_TRUE(tracker.Pending()) << c.what;
        EXPECT_EQ(tracker.CheckCursor(), Cursor(12)) << c.what;
        EXPECT_EQ(tracker.Settle(Cursor(40), false).removed, c.removed) << c.what;
    }
    // A start before the place asks about the start.
    JournalLossTracker tracker;
    tracker.Read(Cursor(12));
    tracker.Read(Cursor(20));
    tracker.Start(Cursor(5), false);
    EXPECT_EQ(tracker.CheckCursor(), Cursor(5));
    EXPECT_EQ(tracker.Settle(Cursor(40), false).removed, 34u);
}

// The numbers read since the place are kept as runs, at most a bound: then
// it must be asked now.
TEST(JournalLossTracker, TooManyRunsReadMeanAskNow)
{
    JournalLossTracker tracker;
    tracker.Read(Cursor(1));
    unsigned long long n = 1;
    for (size_t i = 0; i < JOURNAL_LOSS_READS_MAX - 1; ++i) {
        n += 2;
        tracker.Read(Cursor(n));
        ASSERT_FALSE(tracker.Full()) << i;
    }
    tracker.Read(Cursor(n + 1));  // the same run
    EXPECT_FALSE(tracker.Full());
    tracker.Read(Cursor(n + 3));
    EXPECT_TRUE(tracker.Full());
    EXPECT_EQ(tracker.Settle(Cursor(2), true).outcome, JournalCheckOutcome::NOTHING_REMOVED);
    EXPECT_FALSE(tracker.Full());
}

}  // namespace
