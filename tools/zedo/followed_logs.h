// Many logs followed by paths and glob patterns (log_set.h), their places
// kept in one state file (follow_states.h): the unit zedo agent and zedo
// tail with several files share.
//
// As with one log (log_follow.h), the caller counts what it handed on in a
// mark of its own and, after each ReadNext, tells the mark reached; SaveUpTo
// saves every file's newest place whose lines are all at or below the safe
// mark. The places go out at most once each SAVE_SET_INTERVAL while they
// move (never while idle), SAVE_RETRY_INTERVAL after a failed save, and at
// once when forced (a stop).
//
// Not thread-safe, but for the wake function (see log_set.h).
#ifndef ZEDO_TOOLS_ZEDO_FOLLOWED_LOGS_H
#define ZEDO_TOOLS_ZEDO_FOLLOWED_LOGS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_follow.h"
#include "utils/file/inotify_limit.h"
#include "utils/logsource/follow_states.h"
#include "utils/logsource/log_set.h"

namespace zedo {

constexpr std::chrono::milliseconds SAVE_SET_INTERVAL{1000};
// The share of the kernel's inotify limits the followers may take.
constexpr int FOLLOW_INOTIFY_PERCENT = 50;

class FollowedLogs {
public:
    // statePath empty: no places kept.
    FollowedLogs(std::vector<std::string> patterns, std::string statePath, LogSetLimits limits = LogSetLimits());
    FollowedLogs(const FollowedLogs&) = delete;
    FollowedLogs& operator=(const FollowedLogs&) = delete;

    // Takes up the saved places, finds the files (a plain path that names
    // something other than a regular file is an error), watches them and
    // saves the first places. legacy: places kept elsewhere before, taken
    // when the state file holds none. A plain path that names nothing now
    // is awaited, or with awaitMissing false an error unless a saved place
    // waits for it (a log rotated away while stopped). False with a
    // reason.
    bool Open(uint64_t mark, std::string& error, const std::vector<FollowPosition>& legacy = {},
              bool awaitMissing = true);
    // inotify for the files and their directories; wake is called (on
    // another thread) when one changed. False: every file is polled.
    bool Watch(LogSet::WakeFunction wake, void* context);
    int DirectoryEvents() const { return set.DirectoryEvents(); }
    // A new list of paths and patterns (files of patterns that go are
    // forgotten with their places; files of new ones are followed from
    // their end).
    void SetPatterns(const std::vector<std::string>& patterns);
    const std::vector<std::string>& Patterns() const { return patterns; }

    // Finds new files when due, then reads one batch of the next file with
    // something to read; false when none has.
    bool ReadNext(LineSink& sink);
    // The path of the file the last ReadNext read.
    const std::string& LastPath() const { return set.LastPath(); }
    void Reached(uint64_t mark, uint64_t lastLineBytes = 0) { set.Reached(mark, lastLineBytes); }
    bool HasMore() const { return set.HasMore(); }
    bool SaveUpTo(uint64_t safeMark, bool force);
    bool Behind() const { return set.Behind(); }
    void RewindToSafe() { set.RewindToSafe(); }

    std::vector<LogSet::FileStatus> Files() const { return set.Files(); }
    std::vector<std::string> Unmatched() const { return set.Unmatched(); }
    const LogSet& Set() const { return set; }

private:
    std::vector<std::string> patterns;
    std::string statePath;
    InotifyLimit inotifyLimit;  // outlives set, whose watcher uses it to its end
    LogSet set;
    FollowStatesFile stateFile;
    std::vector<FollowPosition> places;
    bool lastSaveFailed = false;
    bool saveDue = false;
    std::chrono::steady_clock::time_point lastSave{};
};

}  // namespace zedo

#endif
