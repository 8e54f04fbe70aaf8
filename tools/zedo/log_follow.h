// One log file followed by path with the log watcher, its place kept in a
// state file: the unit zedo tail, zedo run --follow and zedo agent share.
//
// The caller hands lines on through a LineSink and counts what it handed on
// in a number of its own that only grows, the mark (lines written, items
// pushed). After each Read it tells the mark reached (Reached), so that the
// place after those lines is remembered with it; SaveUpTo(safe) then saves
// the newest remembered place whose lines are all safe (written out, in the
// spool, published: the caller knows), never one past a line that is not.
// The first place is saved as soon as there is one. While the place moves a
// save comes at most SAVE_MIN_INTERVAL after the last, never while idle, and
// SAVE_RETRY_INTERVAL after a failed one (logged by the state file's unit);
// a forced save (a stop) comes at once.
//
// The followed path is resolved once at Open (a missing file through its
// directory), so that a saved place waits for a log that a rotation has
// just renamed, whatever the working directory.
//
// Not thread-safe: one object is used by one thread.
#ifndef ZEDO_TOOLS_ZEDO_LOG_FOLLOW_H
#define ZEDO_TOOLS_ZEDO_LOG_FOLLOW_H

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/logsource/follow_state.h"
#include "utils/logsource/place_trail.h"
#include "utils/file/log_watcher.h"

namespace zedo {

constexpr std::chrono::milliseconds SAVE_MIN_INTERVAL{100};
constexpr std::chrono::milliseconds SAVE_RETRY_INTERVAL{10000};

// The path a follower of operand follows: realpath, or for a missing file
// its directory's realpath and its name. False (errno set) when neither
// resolves.
bool ResolveFollowedPath(const std::string& operand, std::string& resolved);

class FollowedLog {
public:
    // statePath empty: no place is kept.
    FollowedLog(std::string operand, std::string statePath);
    FollowedLog(const FollowedLog&) = delete;
    FollowedLog& operator=(const FollowedLog&) = delete;

    // Takes up the saved place, or the file's end, and saves the first
    // place. False with a reason when the log cannot be followed (missing,
    // unreadable or not a regular file, and no saved place waits for it) or
    // its place cannot be kept (the first save failed, the state file's
    // directory is missing or not writable).
    // With awaitMissing, a log missing now is no error: it is followed from
    // its beginning once it appears (Awaiting() until then).
    bool Open(uint64_t mark, std::string& error, bool awaitMissing = false);
    bool Awaiting() const { return awaiting; }
    // One ReadNewLines into sink; false when the log cannot be examined now.
    bool Read(LineSink& sink);
    bool HasMore() const { return watcher.HasMoreLines(); }
    // The lines handed on so far end at mark. lastLineBytes, when not 0, is
    // what the last line took in the file (its text and line feed): the
    // place before it is remembered too, at mark - 1, where it can be told
    // (the batch stayed in one file).
    void Reached(uint64_t mark, uint64_t lastLineBytes = 0);
    // Saves the newest place whose lines are all at or below safeMark.
    // False when a save was due and failed.
    bool SaveUpTo(uint64_t safeMark, bool force);
    // Follows on from the newest safe place (the lines after it come
    // again): for the caller that lost lines it had handed on.
    void RewindToSafe();
    // True while lines handed on are not yet safe.
    bool Behind() const { return trail.Behind(); }

    const std::string& Operand() const { return operand; }
    const std::string& Path() const { return path; }
    const std::string& StatePath() const { return statePath; }
    // Where reading stands: false while no position is held.
    bool Position(FollowPosition& out) const { return watcher.GetPosition(out); }
    bool Readable() const { return readable; }

private:
    bool CheckStateDirectory(std::string& error) const;
    bool TakeAppearedFile();

    std::string operand;
    std::string statePath;
    std::string path;
    LogWatcher watcher;
    bool readable = true;
    bool awaiting = false;
    PlaceTrail trail;
    bool haveSaved = false;
    FollowPosition saved;
    bool lastSaveFailed = false;
    std::chrono::steady_clock::time_point lastSave{};
};

}  // namespace zedo

#endif
