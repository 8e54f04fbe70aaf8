/*
 * Follows a journal through a JournalReader and hands its entries to a LineSink as formatted
 * lines, tracking journal cursors so that a restart can resume. Take buffers each line with its
 * cursor, and Read refills the buffer when it runs low and moves lines into the sink. Reached ties
 * the last handed cursor to a mark. SaveUpTo moves the checkpoints of confirmed marks into safe
 * and writes safe to the state file, and RewindToSafe drops unconfirmed checkpoints and restarts
 * the reader from safe. A cursor moves from handed to pending to safe to saved in that order.
 */
#include "journal_follow.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "log_follow.h"
#include "utils/logsource/journal_state.h"

namespace zedo {
namespace {

std::string LocalHostName()
{
    // One byte is kept out of gethostname's reach, so the name stays NUL-terminated even when it
    // is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

}  // namespace

FollowedJournal::FollowedJournal(std::string program, std::vector<std::string> matches, std::string statePath)
    : program(std::move(program)), matches(std::move(matches)), statePath(std::move(statePath)),
      hostName(LocalHostName())
{
}

// A loaded cursor counts as both safe and saved, so SaveUpTo writes nothing until the position
// moves past it.
void FollowedJournal::Open()
{
    std::string cursor;
    if (!statePath.empty() && LoadJournalState(statePath, cursor) == JournalStateLoad::LOADED) {
        safe = cursor;
        saved = cursor;
    }
    handed = safe;
    StartReader(safe);
}

void FollowedJournal::StartReader(const std::string& after, const std::string& from)
{
    JournalReaderSettings settings;
    settings.program = program;
    settings.matches = matches;
    settings.afterCursor = after;
    settings.fromCursor = from;
    if (reader) {
        settings.losses = reader->Losses();  // its count, and a question still due
    }
    reader.reset();  // the old child ends before a new one starts
    reader.reset(new JournalReader(std::move(settings)));
    // Buffered lines came from the old reader and will be read again from the new starting point.
    buffer.clear();
    skippedCursor.clear();
}

void FollowedJournal::Take(const JournalEntry& entry)
{
    std::string cursor = entry.Cursor();
    if (safe.empty() && first.empty()) {
        first = cursor;  // a rewind before anything is safe starts here, not at a later "now"
    }
    std::string line;
    if (!FormatJournalLine(entry, hostName, line)) {
        // No line, but its place is passed with the line before it.
        if (cursor.empty()) {
            return;
        }
        // With nothing buffered, the cursor waits in skippedCursor; otherwise it moves the last
        // buffered line's cursor forward, so handing that line also passes the skipped entries.
        if (buffer.empty()) {
            skippedCursor = std::move(cursor);
        } else {
            buffer.back().cursor = std::move(cursor);
        }
        return;
    }
    // A line without a cursor of its own takes the previous buffered one, so handing it never
    // moves handed backwards.
    if (cursor.empty() && !buffer.empty()) {
        cursor = buffer.back().cursor;
    }
    if (buffer.empty()) {
        skippedCursor.clear();  // this line's cursor passes those entries too
    }
    buffer.push_back(Buffered{std::move(line), std::move(cursor)});
}

bool FollowedJournal::Read(LineSink& sink)
{
    bool polled = false;
    size_t before = buffer.size();
    // Polls only while fewer than JOURNAL_BUFFER_LOW lines are buffered.
    if (buffer.size() < JOURNAL_BUFFER_LOW) {
        reader->Poll([this](const JournalEntry& entry) { Take(entry); }, JOURNAL_POLL_BYTES);
        polled = true;
    }
    // True when this poll added a line or a skipped cursor; it sets more, so the caller reads
    // again.
    const bool brought = polled && (buffer.size() != before || !skippedCursor.empty());
    if (buffer.empty() && !skippedCursor.empty()) {
        handed = std::move(skippedCursor);
        skippedCursor.clear();
    }
    handedThisRead = false;
    // Lines move only while the sink has room for the next whole line; a line that does not fit
    // stays at the front for the next Read.
    while (!buffer.empty() && !sink.Full(buffer.front().line.size())) {
        Buffered& next = buffer.front();
        sink.Add(next.line.data(), next.line.size());
        if (!next.cursor.empty()) {
            // beforeLast keeps the cursor from just before the last handed line, which Reached
            // needs when that line was cut.
            beforeLast = handed;
            handed = std::move(next.cursor);
        }
        handedThisRead = true;
        buffer.pop_front();
        if (buffer.empty() && !skippedCursor.empty()) {
            handed = std::move(skippedCursor);
            skippedCursor.clear();
        }
    }
    more = !buffer.empty() || brought;
    readable = reader->Running() || reader->Checking() || !buffer.empty();
    return readable;
}

void FollowedJournal::Reached(uint64_t mark, bool lastLineCut)
{
    if (handed.empty()) {
        return;
    }
    const std::string* newest = !pending.empty() ? &pending.back().cursor : &safe;
    // When the mark's last line was cut, the earlier cursor is recorded under mark - 1, so
    // confirming only mark - 1 does not pass the cut line. Mark 8 with a cut line adds checkpoint
    // 7 holding beforeLast; mark 0 is excluded because mark - 1 would wrap.
    if (lastLineCut && handedThisRead && mark != 0 && !beforeLast.empty() && beforeLast != *newest &&
        (pending.empty() || pending.back().mark < mark - 1)) {
        pending.push_back(Checkpoint{mark - 1, beforeLast});
    }
    handedThisRead = false;
    // A second call for the same mark only moves that checkpoint's cursor forward.
    if (!pending.empty() && pending.back().mark == mark) {
        pending.back().cursor = handed;  // no line since: entries without a line passed
        return;
    }
    newest = !pending.empty() ? &pending.back().cursor : &safe;
    // No checkpoint is added when the cursor has not moved past the newest one.
    if (*newest == handed) {
        return;
    }
    pending.push_back(Checkpoint{mark, handed});
}

bool FollowedJournal::SaveUpTo(uint64_t safeMark, bool force)
{
    // Checkpoints are kept in mark order, so popping from the front until a mark exceeds safeMark
    // leaves safe at the newest confirmed cursor.
    while (!pending.empty() && pending.front().mark <= safeMark) {
        safe = std::move(pending.front().cursor);
        pending.pop_front();
    }
    if (statePath.empty() || safe.empty() || safe == saved || !ValidJournalCursor(safe)) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Writes are throttled to once per SAVE_MIN_INTERVAL, or once per SAVE_RETRY_INTERVAL after a
    // failed write, unless force is set.
    if (!force && now - lastSave < (lastSaveFailed ? SAVE_RETRY_INTERVAL : SAVE_MIN_INTERVAL)) {
        return true;
    }
    lastSave = now;
    lastSaveFailed = !SaveJournalState(statePath, safe);
    if (lastSaveFailed) {
        return false;
    }
    saved = safe;
    return true;
}

void FollowedJournal::RewindToSafe()
{
    // Returns without restarting the reader when no checkpoint is pending.
    if (pending.empty()) {
        return;
    }
    pending.clear();
    handed = safe;
    // With nothing safe yet, the reader restarts from the first cursor seen, that entry included.
    StartReader(safe, safe.empty() ? first : std::string());
}

}  // namespace zedo
