#include "log_follow.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame.h"

namespace zedo {

bool ResolveFollowedPath(const std::string& operand, std::string& resolved)
{
    char buffer[PATH_MAX + 1];
    if (realpath(operand.c_str(), buffer) != nullptr) {
        resolved = buffer;
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    size_t slash = operand.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : operand.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? operand : operand.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = ENOENT;
        return false;
    }
    if (realpath(directory.c_str(), buffer) == nullptr) {
        return false;
    }
    resolved = std::string(buffer) + (std::string(buffer) == "/" ? "" : "/") + name;
    return true;
}

FollowedLog::FollowedLog(std::string operand, std::string statePath)
    : operand(std::move(operand)), statePath(std::move(statePath))
{
}

// A state file is written by atomic replacement in its directory: that
// directory must exist and take new files, and the name must not stand for
// something that is not a file.
bool FollowedLog::CheckStateDirectory(std::string& error) const
{
    size_t slash = statePath.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : statePath.substr(0, slash == 0 ? 1 : slash);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        int e = stat(directory.c_str(), &st) != 0 ? errno : ENOTDIR;
        error = statePath + ": its directory " + directory + " cannot be used: " + strerror(e);
        return false;
    }
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        error = statePath + ": its directory " + directory + " cannot be written: " + strerror(errno);
        return false;
    }
    if (lstat(statePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = statePath + ": is a directory, not a state file";
        return false;
    }
    return true;
}

bool FollowedLog::Open(uint64_t mark, std::string& error, bool awaitMissing)
{
    if (!ResolveFollowedPath(operand, path)) {
        error = operand + ": " + strerror(errno);
        return false;
    }
    if (!statePath.empty() && !CheckStateDirectory(error)) {
        return false;
    }
    FollowPosition place;
    bool resume = !statePath.empty() && LoadFollowState(statePath, path, place) == FollowStateLoad::LOADED;
    if (resume) {
        watcher.ResumeFrom(place);
    } else {
        // A file that cannot be opened now (missing, unreadable, a
        // directory) would only be polled in vain, unless a saved place
        // waits for it.
        std::string readablePath;
        if (!ReadablePath(operand, readablePath)) {
            if (errno == ENOENT && awaitMissing) {
                awaiting = true;
                readable = false;
                return true;
            }
            error = operand + ": " + (errno == EINVAL ? "not a regular file" : strerror(errno));
            return false;
        }
        watcher.SetPath(operand);
    }
    Reached(mark);
    if (!SaveUpTo(mark, true)) {
        error = statePath + ": the place cannot be saved (see the error above)";
        return false;
    }
    return true;
}

bool FollowedLog::Read(LineSink& sink)
{
    if (awaiting && !TakeAppearedFile()) {
        return false;
    }
    readable = watcher.ReadNewLines(sink);
    return readable;
}

// A log awaited since the start is read from its beginning: every line of
// a file that appears after the start is new.
bool FollowedLog::TakeAppearedFile()
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    FollowPosition start;
    start.path = path;
    start.device = static_cast<uint64_t>(st.st_dev);
    start.inode = static_cast<uint64_t>(st.st_ino);
    watcher.ResumeFrom(start);
    awaiting = false;
    return true;
}

void FollowedLog::Reached(uint64_t mark, uint64_t lastLineBytes)
{
    FollowPosition place;
    if (watcher.GetPosition(place)) {
        trail.Reached(mark, std::move(place), lastLineBytes);
    }
}

bool FollowedLog::SaveUpTo(uint64_t safeMark, bool force)
{
    (void)trail.Advance(safeMark);
    if (statePath.empty() || !trail.HaveSafe() || (haveSaved && SamePlace(saved, trail.Safe()))) {
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    // The first place goes out at once: a restart must never begin at the
    // end of a file it was reading.
    if (!force && (haveSaved || lastSaveFailed) &&
        now - lastSave < (lastSaveFailed ? SAVE_RETRY_INTERVAL : SAVE_MIN_INTERVAL)) {
        return true;
    }
    lastSave = now;
    lastSaveFailed = !SaveFollowState(statePath, trail.Safe());
    if (lastSaveFailed) {
        return false;
    }
    saved = trail.Safe();
    haveSaved = true;
    return true;
}

void FollowedLog::RewindToSafe()
{
    if (!trail.Behind()) {
        return;
    }
    trail.DropPending();
    if (trail.HaveSafe()) {
        watcher.ResumeFrom(trail.Safe());
    }
}

}  // namespace zedo
