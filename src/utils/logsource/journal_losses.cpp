/*
 * Keeps two records: what was read of the current sequence (id, through, lastCursor), and the
 * question due (place, placeId, from, and the runs read since). Start and Read make a question
 * due, and Settle reduces the answer to a count. Drop clears the question on every way out of
 * Settle, and in GiveUp.
 */
#include "utils/logsource/journal_losses.h"

void JournalLossTracker::Start(const std::string& cursor, bool included)
{
    JournalSequence start;
    if (!ParseJournalCursor(cursor, start)) {
        tracking = false;
        Drop();
        return;
    }
    // included makes the cursor's own number suspect. A cursor numbered 100 gives from 100 with
    // included, and 101 without.
    const uint64_t startFrom = included ? start.number : start.number + 1;
    // A due question of the same sequence at or before the new start is kept, and runs reaching
    // startFrom are cut. Runs [101,120] and [130,140] with startFrom 125 leave [101,120]; with
    // startFrom 110 they leave [101,109].
    if (pending && placeId == start.id && from <= startFrom) {
        // The older place stays; what was read from startFrom on comes again.
        while (!reads.empty() && reads.back().first >= startFrom) {
            reads.pop_back();
        }
        if (!reads.empty() && reads.back().second >= startFrom) {
            reads.back().second = startFrom - 1;
        }
    } else {
        Drop();
        pending = true;
        place = cursor;
        placeId = start.id;
        from = startFrom;
    }
    tracking = true;
    id = start.id;
    // startFrom 0 cannot step back, so through stays 0.
    through = startFrom == 0 ? 0 : startFrom - 1;
    lastCursor = cursor;
}

void JournalLossTracker::Read(const std::string& cursor)
{
    JournalSequence entry;
    if (!ParseJournalCursor(cursor, entry)) {
        return;
    }
    if (!tracking || entry.id != id) {
        // Another sequence starts: no gap to its first number.
        tracking = true;
        id = entry.id;
        through = entry.number;
        lastCursor = cursor;
        return;
    }
    // A gap: with through 50, an entry numbered 53 makes 51 on suspect, with the cursor of 50 as
    // the place.
    if (!pending && entry.number > through + 1) {
        pending = true;
        place = lastCursor;
        placeId = id;
        from = through + 1;
    }
    if (pending && entry.id == placeId && entry.number >= from) {
        AddRead(entry.number);
    }
    // through only moves forward, so an older number read again leaves it and lastCursor alone.
    if (entry.number > through) {
        through = entry.number;
        lastCursor = cursor;
    }
}

JournalCheckResult JournalLossTracker::Settle(const std::string& first, bool readerRan)
{
    JournalCheckResult result;
    result.after = place;
    result.first = first;
    if (!pending) {
        return result;
    }
    JournalSequence oldest;
    if (first.empty()) {
        // Nothing at or after the place: nothing unread is gone.
        Drop();
        return result;
    }
    if (!ParseJournalCursor(first, oldest)) {
        result.outcome = JournalCheckOutcome::NO_ANSWER;
        Drop();
        return result;
    }
    if (oldest.id != placeId) {
        result.outcome = JournalCheckOutcome::SEQUENCE_CHANGED;
        Drop();
        return result;
    }
    if (oldest.number <= from) {
        // The place or an entry before the suspect numbers is there.
        Drop();
        return result;
    }
    // sameSequence means the reader still reads the place's sequence, so through can bound the
    // count and take it in.
    const bool sameSequence = tracking && id == placeId;
    uint64_t end = oldest.number;
    // For example, with from 51, oldest 80, through 60 and run [53,60] read, end becomes 61 and
    // removed is 61-51-8 = 2 (numbers 51 and 52).
    if (readerRan && sameSequence && through + 1 < end) {
        end = through + 1;  // what comes after the last entry read may be on its way
    }
    if (end > from) {
        result.removed = end - from - ReadBetween(from, end);
    }
    if (sameSequence && end > through + 1) {
        through = end - 1;  // accounted for: the next entry read makes no gap
    }
    removed += result.removed;
    result.outcome = result.removed != 0 ? JournalCheckOutcome::REMOVED : JournalCheckOutcome::NOTHING_REMOVED;
    Drop();
    return result;
}

void JournalLossTracker::GiveUp()
{
    Drop();
}

void JournalLossTracker::AddRead(uint64_t number)
{
    // A number past the last run opens a new run. A number at or below that run's end (read again)
    // is ignored.
    if (!reads.empty() && reads.back().second + 1 == number) {
        reads.back().second = number;
    } else if (reads.empty() || number > reads.back().second) {
        reads.emplace_back(number, number);
    }
}

uint64_t JournalLossTracker::ReadBetween(uint64_t low, uint64_t end) const
{
    uint64_t count = 0;
    for (const auto& run : reads) {
        // Each run is clipped to [low, end-1]; Settle only calls this with end > low.
        const uint64_t first = run.first > low ? run.first : low;
        const uint64_t last = run.second < end - 1 ? run.second : end - 1;
        if (first <= last) {
            count += last - first + 1;
        }
    }
    return count;
}

void JournalLossTracker::Drop()
{
    pending = false;
    place.clear();
    placeId.clear();
    from = 0;
    std::vector<std::pair<uint64_t, uint64_t>>().swap(reads);
}
