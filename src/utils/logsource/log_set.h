// Many log files followed at once, named by paths and glob patterns
// ("/var/log/nginx/*.log", "/srv/*/logs/app.log"), each with the log watcher
// (log_watcher.h: truncation, rotation, rotated copies) and at bounded cost.
//
// Finding files: Scan matches the patterns (glob(3)); a pattern's
// directories are watched with inotify (a new or renamed-in name is matched
// at once), and a full scan every rescan interval is the fallback. A file
// found by the first scan is followed from its end, unless a saved place is
// given for it (Resume); a file found later is new and read from its
// beginning. A plain path (no *, ? or [) is always followed, also while
// missing: it is read from its beginning when it appears. A pattern that
// matches nothing is listed (Unmatched) for the caller to say.
//
// Identity as the log watcher keeps it (device, inode, first bytes): a file
// renamed within the patterns keeps its place under its new name; a name
// that holds a file another entry is reading or has read (a rotated copy
// that a pattern also matches) is not followed as a log of its own.
//
// Bounded descriptors: at most maxOpenFiles files are open (each holds one,
// two while a rotated copy is being read). A file not read for closeInactive
// is closed, its place kept, and reopened by identity when it changes; with
// more files to read than the bound, the open file read least recently is
// closed for the next (they take turns). So it is too when the process has
// fewer descriptors than the bound (EMFILE, ENFILE): an open first checks
// that a few are free, closing open files until they are; when closing a
// few is not enough, it waits a moment. Nothing is lost: a closed
// file resumes from its place (log_watcher.h ResumeFrom).
//
// Change: each file is watched through the project's inotify watcher (any
// thread's wake function is called when one changes, so that the caller
// stops waiting); files are also looked at every rescan interval, which is
// what a file the watcher could not watch relies on. A file just watched,
// or one that took a followed path (a rotation, a file created again), is
// looked at a few times a second for a rescan interval, until its own watch
// surely reports it.
//
// Places: after each ReadNext the caller tells the mark its lines end at
// (Reached, see place_trail.h); SafePlaces gives, for every file, the
// newest place whose lines are all at or below the safe mark, for one
// state file (follow_states.h). A file gone from its path (deleted, or
// renamed out of the patterns) is read to its end from the descriptor held
// open, and dropped with its place once it has been gone for two scans in a
// row with nothing left to read. A closed file (idle, not holding a
// descriptor) that goes before it is read again loses what was written to it
// since it was closed.
//
// Not thread-safe, but for the wake: one thread calls everything; the
// watcher's thread only marks files changed and calls the wake function.
#ifndef ZEDO_UTILS_LOGSOURCE_LOG_SET_H
#define ZEDO_UTILS_LOGSOURCE_LOG_SET_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/file/inotify_limit.h"
#include "utils/file/log_watcher.h"
#include "utils/file/my_inotify.h"
#include "utils/logsource/place_trail.h"
#include "utils/safeio/posix_io.h"

constexpr size_t LOG_SET_MAX_OPEN_FILES = 256;
constexpr std::chrono::seconds LOG_SET_CLOSE_INACTIVE{300};
constexpr std::chrono::seconds LOG_SET_RESCAN_INTERVAL{10};
// How many identities an entry remembers besides its current file: the
// rotated copies it read, which a pattern may also match.
constexpr size_t LOG_SET_PAST_IDENTITIES = 8;

struct LogSetLimits {
    size_t maxOpenFiles = LOG_SET_MAX_OPEN_FILES;
    std::chrono::milliseconds closeInactive = LOG_SET_CLOSE_INACTIVE;
    std::chrono::milliseconds rescanInterval = LOG_SET_RESCAN_INTERVAL;
};

// A pattern holds glob characters (* ? [); otherwise it is a plain path.
bool IsLogPattern(const std::string& pattern);

class LogSet {
public:
    using Clock = std::chrono::steady_clock;
    using WakeFunction = void (*)(void* context);

    explicit LogSet(LogSetLimits limits = LogSetLimits());
    ~LogSet();
    LogSet(const LogSet&) = delete;
    LogSet& operator=(const LogSet&) = delete;

    // Watches files and the patterns' directories with inotify, within
    // limit (not owned; it outlives the set), calling wake (on the
    // watcher's thread, no lock held) when something changed. False when
    // inotify cannot be used: every file is then looked at each pass.
    bool Watch(InotifyLimit* limit, WakeFunction wake, void* context);
    // The patterns followed (absolute). Files of patterns dropped are no
    // longer followed; their places are kept (for SafePlaces, and taken up
    // if a pattern matches them again). The next Scan finds the new ones,
    // from their end.
    void SetPatterns(const std::vector<std::string>& patterns);
    // Saved places, taken up when their files are found (before the first
    // Scan; a place for a path no pattern matches is dropped at that scan).
    void Resume(const std::vector<FollowPosition>& places);
    // Finds the files of the patterns: due at the first call, every rescan
    // interval and after a directory event; due only: cheap otherwise.
    void Scan(bool force = false);
    // The descriptor of the directory watches (readable: call Scan), -1
    // without one: for the caller's poll.
    int DirectoryEvents() const { return directoryFd.Get(); }

    // Reads one batch of the next file with something to read into sink.
    // False when no file has anything (or no descriptor could be had).
    bool ReadNext(LineSink& sink);
    // The lines handed on by the last ReadNext end at mark (see
    // place_trail.h for lastLineBytes).
    void Reached(uint64_t mark, uint64_t lastLineBytes = 0);
    // The path of the file the last ReadNext read (empty when none); while
    // ReadNext hands lines on, the file they come from.
    const std::string& LastPath() const { return last != nullptr ? last->path : noPath; }
    // A file has lines waiting now: read again without waiting (not while
    // opens wait for descriptors).
    bool HasMore() const { return !ready.empty() && Clock::now() >= descriptorsBackAt; }

    // Every file's newest place at or below safeMark, sorted by path; true
    // when any changed since the last call. While none did, out is left as
    // the last call filled it (the caller keeps it).
    bool SafePlaces(uint64_t safeMark, std::vector<FollowPosition>& out);
    // True while lines handed on are not yet safe.
    bool Behind() const;
    // Follows on from each file's newest safe place: the lines handed on
    // after it come again.
    void RewindToSafe();

    struct FileStatus {
        std::string path;
        bool open = false;
        bool present = false;  // found at its path at the last look
        bool havePlace = false;
        FollowPosition place;  // where reading stands
    };
    std::vector<FileStatus> Files() const;
    // Patterns that matched no file at the last scan.
    std::vector<std::string> Unmatched() const;
    size_t OpenFiles() const { return openCount; }
    size_t FileCount() const { return files.size(); }
    // Opens put off for lack of descriptors (EMFILE, ENFILE), in all.
    uint64_t DescriptorWaits() const { return descriptorWaits; }

private:
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator<(const Identity& o) const
        {
            return device != o.device ? device < o.device : inode < o.inode;
        }
        bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
    };
    enum class Start { AT_END, AT_BEGINNING, AT_PLACE };
    struct File {
        std::string path;
        std::unique_ptr<LogWatcher> watcher;  // while open
        Start start = Start::AT_END;
        FollowPosition place;                 // while closed: where to resume (start AT_PLACE)
        PlaceTrail trail;
        bool queued = false;                  // in ready
        bool literal = false;                 // named by a plain path
        bool present = true;
        int missingScans = 0;
        int32_t watchId = -1;
        Clock::time_point lastRead{};
        std::vector<Identity> past;           // files read before the current one (oldest first)
    };
    struct DirectoryWatch {
        std::string directory;
        std::set<std::string> names;                // of plain paths
        std::vector<std::string> namePatterns;      // of glob patterns
    };

    static void OnFileEvent(int32_t fakeId, const char* path, const char* name, uint32_t mask, uint32_t cookie,
                            void* userData);
    void TakeChanged();
    void TakeDirectoryEvents();
    void MatchPattern(const std::string& pattern, std::set<std::string>& seen);
    void Found(const std::string& path, bool literal);
    bool KnownElsewhere(const Identity& id, const std::string& path, File*& renamedFrom);
    void Forget(const std::string& path);
    void WatchDirectories();
    void WatchFile(File& file);
    void LookAtAll();
    void LookAtPolled();
    void NewFileAt(const std::string& path);
    void Unsettle(const std::string& path);
    void LookAtUnsettled(Clock::time_point now);
    bool LooksChanged(const File& file) const;
    void Queue(File& file);
    bool OpenFile(File& file);
    void CloseFile(File& file);
    bool MakeRoom(const File& keep);
    void CloseInactive();
    bool CurrentPlace(const File& file, FollowPosition& out) const;
    void NoteIdentity(File& file, const FollowPosition& place);

    LogSetLimits limits;
    std::vector<std::string> patterns;
    std::set<std::string> freshPatterns;  // given since the last scan: their files from their end
    std::map<std::string, File> files;
    std::map<std::string, FollowPosition> resumed;
    std::map<std::string, FollowPosition> parked;  // places of files no longer followed
    std::map<Identity, std::string> byIdentity;  // files an entry reads or read, by the entry's path
    std::map<std::string, Identity> copies;      // names holding a file an entry reads or read
    std::map<std::string, Clock::time_point> unsettled;  // paths looked at without a watch, until then
    std::deque<std::string> ready;
    // Files with places not yet safe (SafePlaces looks only at these), and
    // files the watcher does not watch now (looked at every pass).
    std::set<std::string> moving;
    std::vector<std::string> polled;
    std::set<std::string> unmatched;
    File* last = nullptr;  // the file of the last ReadNext
    std::string noPath;
    size_t openCount = 0;
    std::set<std::string> openPaths;
    uint64_t descriptorWaits = 0;
    bool scanned = false;
    bool lookAtEveryFile = false;  // the next full scan polls every file once
    bool fromEnd = false;  // the scan under way takes new files from their end
    bool setChanged = false;  // files came or went since the last SafePlaces
    Clock::time_point nextInactiveCheck{};
    Clock::time_point nextScan{};
    Clock::time_point descriptorsBackAt{};
    Clock::time_point nextUnsettledLook{};

    // inotify: files through the watcher; directories on a descriptor of
    // their own, read on the caller's thread.
    std::unique_ptr<InotifyWatcher> watcher;
    InotifyLimit* limit = nullptr;
    WakeFunction wake = nullptr;
    void* wakeContext = nullptr;
    std::mutex changedMutex;
    std::vector<int32_t> changed;  // fake ids the watcher's thread reported
    std::map<int32_t, std::string> watchedFiles;
    UniqueFd directoryFd;
    std::map<int, DirectoryWatch> directoryWatches;
    std::map<std::string, int> watchedDirectories;
    bool directoryEvent = false;
};

#endif
