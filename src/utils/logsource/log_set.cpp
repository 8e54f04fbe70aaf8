#include "utils/logsource/log_set.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr uint32_t FILE_EVENTS = IN_MODIFY | IN_ATTRIB;
constexpr uint32_t DIRECTORY_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// After the watches are asked for, the scan that looks at every file once
// comes this much later (the watcher makes them in its next cycle).
constexpr std::chrono::seconds WATCH_SETTLE_TIME{2};
// After a failed open for lack of descriptors, the next try waits this long.
constexpr std::chrono::milliseconds DESCRIPTOR_RETRY{200};
// Descriptors free before a file is opened: the file, the directory its
// path is walked through (safe_open.h), and during a rotation the new file
// and a rotated copy besides the file held.
constexpr int OPEN_DESCRIPTORS_FREE = 4;
// Files that may have no working watch yet are looked at this often.
constexpr std::chrono::milliseconds UNSETTLED_LOOK_INTERVAL{250};

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& directory, const char* name)
{
    return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// The names glob(3) gives for pattern; none on any error.
std::vector<std::string> Glob(const std::string& pattern, int flags)
{
    std::vector<std::string> out;
    glob_t found{};
    if (glob(pattern.c_str(), flags | GLOB_NOSORT, nullptr, &found) == 0) {
        out.reserve(found.gl_pathc);
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            out.emplace_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    return out;
}

int64_t ModifiedNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// False when fewer than OPEN_DESCRIPTORS_FREE descriptors can be had now
// (EMFILE, ENFILE).
bool DescriptorsFree()
{
    UniqueFd held[OPEN_DESCRIPTORS_FREE];
    for (UniqueFd& fd : held) {
        fd.Reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            return errno != EMFILE && errno != ENFILE;
        }
    }
    return true;
}

}  // namespace

bool IsLogPattern(const std::string& pattern)
{
    return pattern.find_first_of("*?[") != std::string::npos;
}

LogSet::LogSet(LogSetLimits limits) : limits(limits)
{
    if (this->limits.maxOpenFiles == 0) {
        this->limits.maxOpenFiles = 1;
    }
}

LogSet::~LogSet()
{
    if (watcher) {
        watcher->Stop();
    }
    if (directoryFd && limit != nullptr) {
        limit->PutInstance(directoryFd.Get());
    }
}

bool LogSet::Watch(InotifyLimit* inotifyLimit, WakeFunction wakeFunction, void* context)
{
    limit = inotifyLimit;
    wake = wakeFunction;
    wakeContext = context;
    auto fileWatcher = std::make_unique<InotifyWatcher>();
    if (!fileWatcher->Start(limit)) {
        return false;
    }
    watcher = std::move(fileWatcher);
    if (limit->GetInstance()) {
        directoryFd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!directoryFd) {
            limit->PutInstance();
        }
    }
    for (auto& entry : files) {
        WatchFile(entry.second);
    }
    WatchDirectories();
    if (scanned) {
        // Files found before the watches: a change made before a watch is
        // in place shows in no event, so the next scan (soon) looks at every
        // file once.
        lookAtEveryFile = true;
        nextScan = std::min(nextScan, Clock::now() + WATCH_SETTLE_TIME);
    }
    return true;
}

void LogSet::SetPatterns(const std::vector<std::string>& wanted)
{
    for (const std::string& pattern : wanted) {
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
            freshPatterns.insert(pattern);
        }
    }
    patterns = wanted;
    std::vector<std::string> dropped;
    for (const auto& entry : files) {
        bool kept = false;
        for (const std::string& pattern : patterns) {
            kept = kept || (IsLogPattern(pattern) ? fnmatch(pattern.c_str(), entry.first.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0
                                                  : pattern == entry.first);
        }
        if (!kept) {
            dropped.push_back(entry.first);
        }
    }
    for (const std::string& path : dropped) {
        File& file = files[path];
        FollowPosition place;
        if (file.trail.HaveSafe()) {
            parked[path] = file.trail.Safe();
        } else if (CurrentPlace(file, place)) {
            parked[path] = place;
        }
        Forget(path);
    }
    nextScan = Clock::time_point{};
}

void LogSet::Resume(const std::vector<FollowPosition>& places)
{
    for (const FollowPosition& place : places) {
        resumed[place.path] = place;
    }
}

void LogSet::Scan(bool force)
{
    TakeDirectoryEvents();
    const Clock::time_point now = Clock::now();
    if (!force && !directoryEvent && scanned && now < nextScan) {
        LookAtPolled();
        if (watcher) {
            LookAtUnsettled(now);
        }
        return;
    }
    directoryEvent = false;
    std::set<std::string> seen;
    unmatched.clear();
    for (const std::string& pattern : patterns) {
        fromEnd = !scanned || freshPatterns.count(pattern) != 0;
        MatchPattern(pattern, seen);
    }
    fromEnd = false;
    freshPatterns.clear();
    std::vector<std::string> gone;
    for (auto& entry : files) {
        File& file = entry.second;
        if (seen.count(entry.first) != 0) {
            continue;
        }
        struct stat st;
        file.present = stat(entry.first.c_str(), &st) == 0;
        file.missingScans = file.present ? 0 : file.missingScans + 1;
        const bool drained = !file.watcher || !file.watcher->HasMoreLines();
        if (!file.literal && file.missingScans >= 2 && drained && !file.trail.Behind()) {
            gone.push_back(entry.first);
        }
    }
    for (const std::string& path : gone) {
        Forget(path);
    }
    resumed.clear();  // places of files no pattern matches any more
    LookAtAll();
    WatchDirectories();
    scanned = true;
    nextScan = now + limits.rescanInterval;
}

void LogSet::MatchPattern(const std::string& pattern, std::set<std::string>& seen)
{
    if (!IsLogPattern(pattern)) {
        seen.insert(pattern);
        Found(pattern, true);
        return;
    }
    bool any = false;
    for (const std::string& path : Glob(pattern, 0)) {
        struct stat st;
        if (files.count(path) == 0 && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
            continue;
        }
        any = true;
        seen.insert(path);
        Found(path, false);
    }
    if (!any) {
        unmatched.insert(pattern);
    }
}

// A name that a scan or a directory event found.
void LogSet::Found(const std::string& path, bool literal)
{
    auto known = files.find(path);
    if (known != files.end()) {
        File& file = known->second;
        file.present = true;
        file.missingScans = 0;
        return;
    }
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!exists && !literal) {
        return;
    }
    Identity id{exists ? static_cast<uint64_t>(st.st_dev) : 0, exists ? static_cast<uint64_t>(st.st_ino) : 0};
    if (exists) {
        auto copy = copies.find(path);
        if (copy != copies.end() && copy->second == id) {
            return;
        }
        File* renamedFrom = nullptr;
        if (KnownElsewhere(id, path, renamedFrom)) {
            if (renamedFrom == nullptr) {
                copies[path] = id;
                return;
            }
            // Renamed within the patterns: the place goes with the file.
            FollowPosition place;
            const bool havePlace = CurrentPlace(*renamedFrom, place);
            const bool wasLiteral = renamedFrom->literal;
            Forget(renamedFrom->path);
            File& file = files[path];
            file.path = path;
            file.literal = literal || wasLiteral;
            if (havePlace) {
                place.path = path;
                file.place = place;
                file.start = Start::AT_PLACE;
                file.trail.SetSafe(place);
            } else {
                file.start = Start::AT_BEGINNING;
            }
            byIdentity[id] = path;
            WatchFile(file);
            Queue(file);
            setChanged = true;
            return;
        }
    }
    File& file = files[path];
    file.path = path;
    file.literal = literal;
    file.present = exists;
    setChanged = true;
    auto saved = resumed.find(path);
    auto kept = parked.find(path);
    if (saved != resumed.end() || kept != parked.end()) {
        const FollowPosition place = saved != resumed.end() ? saved->second : kept->second;
        file.start = Start::AT_PLACE;
        file.place = place;
        file.trail.SetSafe(place);
        if (saved != resumed.end()) {
            resumed.erase(saved);
        }
        if (kept != parked.end()) {
            parked.erase(kept);
        }
        Queue(file);
    } else if (fromEnd && exists) {
        // Found by the first scan of its pattern: followed from its end, which is taken
        // now and kept as its place, so that a line written before the
        // file is next read is not passed over.
        LogWatcher probe;
        probe.SetPath(path);
        FollowPosition place;
        if (probe.GetPosition(place)) {
            file.start = Start::AT_PLACE;
            file.place = place;
            file.trail.SetSafe(place);
        }
    } else if (exists) {
        file.start = Start::AT_BEGINNING;
        Queue(file);
    } else {
        file.start = Start::AT_BEGINNING;  // awaited: read from its beginning when it appears
    }
    if (exists) {
        byIdentity[id] = path;
    }
    WatchFile(file);
}

// True when another entry reads or read the file id (renamedFrom: the
// entry whose own file it is and whose name no longer holds it, so that
// the name is a rename of it).
bool LogSet::KnownElsewhere(const Identity& id, const std::string& path, File*& renamedFrom)
{
    auto owner = byIdentity.find(id);
    if (owner == byIdentity.end() || owner->second == path) {
        return false;
    }
    auto other = files.find(owner->second);
    if (other == files.end()) {
        byIdentity.erase(owner);
        return false;
    }
    File& file = other->second;
    FollowPosition place;
    const bool current = CurrentPlace(file, place) && !place.rotating && place.device == id.device &&
                         place.inode == id.inode;
    struct stat st;
    const bool stillThere = stat(file.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.device &&
                            static_cast<uint64_t>(st.st_ino) == id.inode;
    renamedFrom = current && !stillThere && (!file.watcher || !file.watcher->HasMoreLines()) ? &file : nullptr;
    return true;
}

void LogSet::Forget(const std::string& path)
{
    auto it = files.find(path);
    if (it == files.end()) {
        return;
    }
    File& file = it->second;
    if (file.watchId > 0 && watcher) {
        watcher->RemoveWatch(file.watchId);
        watchedFiles.erase(file.watchId);
    }
    if (file.watcher) {
        file.watcher.reset();
        openPaths.erase(path);
    }
    for (auto id = byIdentity.begin(); id != byIdentity.end();) {
        id = id->second == path ? byIdentity.erase(id) : std::next(id);
    }
    unsettled.erase(path);
    if (last == &file) {
        last = nullptr;
    }
    files.erase(it);
    setChanged = true;
}

void LogSet::WatchFile(File& file)
{
    if (!watcher || file.watchId > 0) {
        return;
    }
    int32_t id = -1;
    if (watcher->AddWatch(file.path, FILE_EVENTS, &LogSet::OnFileEvent, this, id) && id > 0) {
        file.watchId = id;
        watchedFiles[id] = file.path;
        Unsettle(file.path);  // the watch is made in the watcher's next cycle
    }
}

void LogSet::OnFileEvent(int32_t fakeId, const char*, const char*, uint32_t, uint32_t, void* userData)
{
    auto* set = static_cast<LogSet*>(userData);
    {
        std::lock_guard<std::mutex> lock(set->changedMutex);
        set->changed.push_back(fakeId);
    }
    if (set->wake != nullptr) {
        set->wake(set->wakeContext);
    }
}

void LogSet::TakeChanged()
{
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(changedMutex);
        ids.swap(changed);
    }
    for (int32_t id : ids) {
        auto path = watchedFiles.find(id);
        if (path == watchedFiles.end()) {
            continue;
        }
        auto file = files.find(path->second);
        if (file != files.end()) {
            Queue(file->second);
        }
    }
}

void LogSet::WatchDirectories()
{
    if (!directoryFd) {
        return;
    }
    for (const std::string& pattern : patterns) {
        const std::string directory = DirectoryOf(pattern);
        const std::string name = NameOf(pattern);
        std::vector<std::string> directories =
            IsLogPattern(directory) ? Glob(directory, GLOB_ONLYDIR) : std::vector<std::string>{directory};
        for (const std::string& dir : directories) {
            auto known = watchedDirectories.find(dir);
            int wd = known != watchedDirectories.end() ? known->second : -1;
            if (wd < 0) {
                if (!limit->GetWatch(directoryFd.Get())) {
                    continue;
                }
                wd = inotify_add_watch(directoryFd.Get(), dir.c_str(), DIRECTORY_EVENTS);
                if (wd < 0) {
                    limit->PutWatch(directoryFd.Get());
                    continue;
                }
                watchedDirectories[dir] = wd;
                directoryWatches[wd].directory = dir;
            }
            DirectoryWatch& watch = directoryWatches[wd];
            if (!IsLogPattern(name)) {
                watch.names.insert(name);
            } else if (std::find(watch.namePatterns.begin(), watch.namePatterns.end(), name) ==
                       watch.namePatterns.end()) {
                watch.namePatterns.push_back(name);
            }
        }
    }
}

void LogSet::TakeDirectoryEvents()
{
    if (!directoryFd) {
        return;
    }
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        ssize_t got = read(directoryFd.Get(), buffer, sizeof(buffer));
        if (got <= 0) {
            return;  // EAGAIN: nothing more
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                directoryEvent = true;  // events lost: a full scan finds what they said
                continue;
            }
            auto watch = directoryWatches.find(event->wd);
            if (watch == directoryWatches.end()) {
                continue;
            }
            if ((event->mask & IN_IGNORED) != 0) {
                watchedDirectories.erase(watch->second.directory);
                directoryWatches.erase(watch);
                limit->PutWatch(directoryFd.Get());
                continue;
            }
            if (event->len == 0 || (event->mask & IN_ISDIR) != 0) {
                continue;
            }
            const std::string path = Join(watch->second.directory, event->name);
            if (watch->second.names.count(event->name) != 0) {
                Found(path, true);
                NewFileAt(path);
                continue;
            }
            for (const std::string& name : watch->second.namePatterns) {
                if (fnmatch(name.c_str(), event->name, FNM_PERIOD) == 0) {
                    Found(path, false);
                    NewFileAt(path);
                    break;
                }
            }
        }
    }
}

// The fallback of the watches, at each full scan: the open files (a cheap
// look of their watcher's), and the files the watcher does not watch now,
// which are then looked at every pass until it does.
void LogSet::LookAtAll()
{
    polled.clear();
    if (!watcher) {
        for (auto& entry : files) {
            polled.push_back(entry.first);
        }
    } else {
        for (int32_t id : watcher->UnwatchedIds()) {
            auto path = watchedFiles.find(id);
            if (path != watchedFiles.end()) {
                polled.push_back(path->second);
            }
        }
    }
    if (lookAtEveryFile) {
        lookAtEveryFile = false;
        for (auto& entry : files) {
            if (LooksChanged(entry.second)) {
                Queue(entry.second);
            }
        }
    }
    for (const std::string& path : openPaths) {
        Queue(files[path]);
    }
    LookAtPolled();
}

void LogSet::LookAtPolled()
{
    for (const std::string& path : polled) {
        auto it = files.find(path);
        if (it != files.end() && (it->second.watcher || LooksChanged(it->second))) {
            Queue(it->second);
        }
    }
}

// A file came to the path of one followed (created, renamed in): read it
// now, and look at it for a while until its own watch surely reports it.
void LogSet::NewFileAt(const std::string& path)
{
    auto file = files.find(path);
    if (file != files.end()) {
        Queue(file->second);
        Unsettle(path);
    }
}

// The watcher makes a watch asked for, or moves it to the file that took
// its path (a rotation), only in a later cycle, and says nothing then: what
// is written to the file meanwhile wakes nobody. So for a rescan interval
// such a path is looked at every UNSETTLED_LOOK_INTERVAL, as if it had no
// watch.
void LogSet::Unsettle(const std::string& path)
{
    if (watcher) {
        unsettled[path] = Clock::now() + limits.rescanInterval;
    }
}

void LogSet::LookAtUnsettled(Clock::time_point now)
{
    if (unsettled.empty() || now < nextUnsettledLook) {
        return;
    }
    nextUnsettledLook = now + UNSETTLED_LOOK_INTERVAL;
    for (auto it = unsettled.begin(); it != unsettled.end();) {
        auto file = files.find(it->first);
        if (file == files.end() || now >= it->second) {
            it = unsettled.erase(it);
            continue;
        }
        if (file->second.watcher || LooksChanged(file->second)) {
            Queue(file->second);
        }
        ++it;
    }
}

bool LogSet::LooksChanged(const File& file) const
{
    struct stat st;
    if (stat(file.path.c_str(), &st) != 0) {
        return false;
    }
    if (file.start != Start::AT_PLACE) {
        return true;  // awaited, and now there
    }
    const FollowPosition& place = file.place;
    return place.rotating || static_cast<uint64_t>(st.st_ino) != place.inode ||
           static_cast<uint64_t>(st.st_dev) != place.device || static_cast<int64_t>(st.st_size) != place.offset ||
           ModifiedNs(st) != place.modified;
}

void LogSet::Queue(File& file)
{
    if (!file.queued) {
        file.queued = true;
        ready.push_back(file.path);
    }
}

bool LogSet::ReadNext(LineSink& sink)
{
    TakeChanged();
    last = nullptr;
    while (!ready.empty()) {
        auto it = files.find(ready.front());
        if (it == files.end()) {
            ready.pop_front();
            continue;
        }
        File& file = it->second;
        if (!file.watcher && !OpenFile(file)) {
            return false;  // no descriptor now: it stays first in line
        }
        ready.pop_front();
        file.queued = false;
        last = &file;
        struct stat st;
        file.present = stat(file.path.c_str(), &st) == 0;
        if (file.present || errno != ENOENT) {
            file.present = file.watcher->ReadNewLines(sink);
        } else {
            // Gone from its path: what is left of the file held open comes
            // before the entry goes (or before a new file at the path).
            (void)file.watcher->ReadHeldRest(sink);
        }
        file.lastRead = Clock::now();
        if (file.watcher->HasMoreLines()) {
            Queue(file);
        }
        CloseInactive();
        return true;
    }
    CloseInactive();
    return false;
}

void LogSet::Reached(uint64_t mark, uint64_t lastLineBytes)
{
    if (last == nullptr || !last->watcher) {
        return;
    }
    FollowPosition place;
    if (last->watcher->GetPosition(place)) {
        NoteIdentity(*last, place);
        last->trail.Reached(mark, std::move(place), lastLineBytes);
        if (last->trail.Behind()) {
            moving.insert(last->path);
        }
    }
}

// The file an entry reads changed (a rotation): the one before is
// remembered, so that a pattern that matches its new name does not take it
// for a new log.
void LogSet::NoteIdentity(File& file, const FollowPosition& place)
{
    Identity now{place.rotating ? place.rotatedDevice : place.device,
                 place.rotating ? place.rotatedInode : place.inode};
    const FollowPosition& before = file.trail.Behind() || !file.trail.HaveSafe() ? file.place : file.trail.Safe();
    Identity was{before.device, before.inode};
    if (!(was == now) && was.inode != 0) {
        if (file.past.size() == LOG_SET_PAST_IDENTITIES) {
            auto oldest = byIdentity.find(file.past.front());
            if (oldest != byIdentity.end() && oldest->second == file.path) {
                byIdentity.erase(oldest);
            }
            file.past.erase(file.past.begin());
        }
        file.past.push_back(was);
        Unsettle(file.path);  // a rotation: the new file has no watch yet
    }
    byIdentity[now] = file.path;
    if (!place.rotating) {
        byIdentity[Identity{place.device, place.inode}] = file.path;
    }
    file.place = place;
    file.start = Start::AT_PLACE;
}

bool LogSet::OpenFile(File& file)
{
    const Clock::time_point now = Clock::now();
    if (now < descriptorsBackAt || (openCount >= limits.maxOpenFiles && !MakeRoom(file))) {
        return false;
    }
    // Short of descriptors (a process limit below maxOpenFiles), the open
    // files take turns within what there is: the one read least recently
    // is closed, as many as an open needs. When that is not enough (others
    // hold the descriptors), the open waits.
    for (int closed = 0; !DescriptorsFree(); ++closed) {
        if (closed == OPEN_DESCRIPTORS_FREE || !MakeRoom(file)) {
            descriptorsBackAt = now + DESCRIPTOR_RETRY;
            ++descriptorWaits;
            return false;
        }
    }
    file.watcher = std::make_unique<LogWatcher>();
    if (file.start == Start::AT_PLACE) {
        file.watcher->ResumeFrom(file.place);
    } else {
        // Appeared after the start (or while awaited): every line is new.
        struct stat st;
        FollowPosition start;
        start.path = file.path;
        if (stat(file.path.c_str(), &st) == 0) {
            start.device = static_cast<uint64_t>(st.st_dev);
            start.inode = static_cast<uint64_t>(st.st_ino);
        }
        file.watcher->ResumeFrom(start);
    }
    openPaths.insert(file.path);
    ++openCount;
    return true;
}

void LogSet::CloseFile(File& file)
{
    FollowPosition place;
    if (file.watcher->GetPosition(place)) {
        file.place = place;
        file.start = Start::AT_PLACE;
    }
    file.watcher.reset();
    openPaths.erase(file.path);
    --openCount;
}

// Closes the open file read least recently (not keep) to make room.
bool LogSet::MakeRoom(const File& keep)
{
    File* oldest = nullptr;
    for (const std::string& path : openPaths) {
        File& file = files[path];
        if (&file != &keep && (oldest == nullptr || file.lastRead < oldest->lastRead)) {
            oldest = &file;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    CloseFile(*oldest);
    return true;
}

void LogSet::CloseInactive()
{
    const Clock::time_point now = Clock::now();
    if (now < nextInactiveCheck) {
        return;
    }
    nextInactiveCheck = now + std::min<std::chrono::milliseconds>(limits.closeInactive, std::chrono::seconds(1));
    std::vector<File*> idle;
    for (const std::string& path : openPaths) {
        File& file = files[path];
        if (!file.queued && now - file.lastRead >= limits.closeInactive) {
            idle.push_back(&file);
        }
    }
    for (File* file : idle) {
        CloseFile(*file);
    }
}

bool LogSet::CurrentPlace(const File& file, FollowPosition& out) const
{
    if (file.watcher && file.watcher->GetPosition(out)) {
        return true;
    }
    if (file.start == Start::AT_PLACE) {
        out = file.place;
        return true;
    }
    return false;
}

bool LogSet::SafePlaces(uint64_t safeMark, std::vector<FollowPosition>& out)
{
    bool moved = setChanged;
    setChanged = false;
    for (auto path = moving.begin(); path != moving.end();) {
        auto it = files.find(*path);
        if (it == files.end()) {
            path = moving.erase(path);
            continue;
        }
        moved = it->second.trail.Advance(safeMark) || moved;
        path = it->second.trail.Behind() ? std::next(path) : moving.erase(path);
    }
    if (!moved && !out.empty()) {
        return false;  // out still holds every place: nothing to copy while idle
    }
    out.clear();
    out.reserve(files.size() + parked.size());
    for (auto& entry : files) {
        if (entry.second.trail.HaveSafe()) {
            out.push_back(entry.second.trail.Safe());
        }
    }
    for (const auto& entry : parked) {
        out.push_back(entry.second);
    }
    std::sort(out.begin(), out.end(),
              [](const FollowPosition& a, const FollowPosition& b) { return a.path < b.path; });
    return moved;
}

bool LogSet::Behind() const
{
    for (const std::string& path : moving) {
        auto it = files.find(path);
        if (it != files.end() && it->second.trail.Behind()) {
            return true;
        }
    }
    return false;
}

void LogSet::RewindToSafe()
{
    for (auto& entry : files) {
        File& file = entry.second;
        if (!file.trail.Behind()) {
            continue;
        }
        file.trail.DropPending();
        if (!file.trail.HaveSafe()) {
            continue;
        }
        file.place = file.trail.Safe();
        file.start = Start::AT_PLACE;
        if (file.watcher) {
            file.watcher->ResumeFrom(file.place);
        }
        Queue(file);
    }
}

std::vector<LogSet::FileStatus> LogSet::Files() const
{
    std::vector<FileStatus> out;
    out.reserve(files.size());
    for (const auto& entry : files) {
        FileStatus status;
        status.path = entry.first;
        status.open = static_cast<bool>(entry.second.watcher);
        status.present = entry.second.present;
        status.havePlace = CurrentPlace(entry.second, status.place);
        out.push_back(std::move(status));
    }
    return out;
}

std::vector<std::string> LogSet::Unmatched() const
{
    return std::vector<std::string>(unmatched.begin(), unmatched.end());
}
