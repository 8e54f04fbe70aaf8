/*
 * Follows a set of logs through a LogSet and keeps their places in one state file. Open loads
 * saved places, or the legacy ones, scans and forces a first save. ReadNext rescans before each
 * batch, and SaveUpTo writes places on a time schedule.
 */
#include "followed_logs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zedo {

FollowedLogs::FollowedLogs(std::vector<std::string> patterns, std::string statePath, LogSetLimits limits)
    : patterns(std::move(patterns)), statePath(std::move(statePath)), set(limits)
{
}

bool FollowedLogs::Open(uint64_t mark, std::string& error, const std::vector<FollowPosition>& legacy,
                        bool awaitMissing)
{
    // Only a plain path that exists as something other than a regular file fails here; patterns
    // and absent paths pass on.
    for (const std::string& pattern : patterns) {
        struct stat st;
        if (!IsLogPattern(pattern) && stat(pattern.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = pattern + ": " + (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
            return false;
        }
    }
    if (!statePath.empty()) {
        std::vector<FollowPosition> saved;
        // Any result but LOADED, such as a missing or unreadable file, falls back to the legacy
        // places.
        if (LoadFollowStates(statePath, saved) != FollowStateLoad::LOADED) {
            saved = legacy;
        }
        if (!stateFile.Open(statePath, error)) {
            return false;
        }
        set.Resume(saved);
    }
    set.SetPatterns(patterns);
    set.Scan(true);
    if (!awaitMissing) {
        for (const LogSet::FileStatus& file : set.Files()) {
            // An absent file with no saved place fails only when awaitMissing is false.
            if (!file.present && !file.havePlace) {
                error = file.path + ": " + strerror(ENOENT);
                return false;
            }
        }
    }
    // Forced, so the first places are written even when unchanged.
    if (!SaveUpTo(mark, true)) {
        error = statePath + ": the places cannot be saved (see the error above)";
        return false;
    }
    return true;
}

bool FollowedLogs::Watch(LogSet::WakeFunction wake, void* context)
{
    return inotifyLimit.SetLimit(FOLLOW_INOTIFY_PERCENT) && set.Watch(&inotifyLimit, wake, context);
}

void FollowedLogs::SetPatterns(const std::vector<std::string>& wanted)
{
    patterns = wanted;
    set.SetPatterns(patterns);
    set.Scan(true);
}

bool FollowedLogs::ReadNext(LineSink& sink)
{
    set.Scan();
    return set.ReadNext(sink);
}

bool FollowedLogs::SaveUpTo(uint64_t safeMark, bool force)
{
    if (statePath.empty()) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool due = force || now - lastSave >= (lastSaveFailed ? SAVE_RETRY_INTERVAL : SAVE_SET_INTERVAL);
    if (!due) {
        return true;
    }
    // A true from SafePlaces stays in saveDue until a save succeeds.
    saveDue = set.SafePlaces(safeMark, places) || saveDue;
    // Nothing to write leaves lastSave unmoved, so the next call checks again.
    if (!saveDue && !force) {
        return true;
    }
    lastSave = now;
    lastSaveFailed = !stateFile.Save(places);
    saveDue = lastSaveFailed;
    return !lastSaveFailed;
}

}  // namespace zedo
