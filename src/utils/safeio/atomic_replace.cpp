#include "utils/safeio/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define REPLACE_LOG(level, ...) ZEDO_LOG("file", "src/utils/safeio/atomic_replace", level, __VA_ARGS__)

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 100;
constexpr int OPEN_ATTEMPTS = 10;
constexpr int LOCK_POLL_MAX_MS = 32;
constexpr size_t OWNER_NAME_BUFFER_MAX = 1 << 20;
// How the lock file is opened: never through a link, never waiting (a FIFO),
// never as a controlling terminal.
constexpr int LOCK_OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::atomic<AtomicReplaceSyncFunction> syncFunction{nullptr};

int Sync(int fd)
{
    AtomicReplaceSyncFunction sync = syncFunction.load(std::memory_order_relaxed);
    return sync != nullptr ? sync(fd) : fsync(fd);
}

std::string TempNamePrefix(const std::string& name)
{
    return "." + name + ATOMIC_TEMP_INFIX;
}

// The directory part of path, "" or ending in '/'.
std::string DirectoryPrefix(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string RandomSuffix()
{
    static const char TEMP_NAME_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[ATOMIC_TEMP_SUFFIX_LENGTH];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(clock());
        for (unsigned char& b : bytes) {
            seed = seed * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += TEMP_NAME_ALPHABET[b % (sizeof(TEMP_NAME_ALPHABET) - 1)];
    }
    return suffix;
}

bool IsTempSuffix(const std::string& text)
{
    if (text.size() != ATOMIC_TEMP_SUFFIX_LENGTH) {
        return false;
    }
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

bool TmpfileUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A new empty file in directory, write-only, close-on-exec, 0600: unnamed,
// or named (tempName set) after name.
int CreateTempIn(int directory, const std::string& name, bool unnamed, std::string& tempName)
{
    tempName.clear();
    if (unnamed) {
        return openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        tempName = TempNamePrefix(name) + RandomSuffix();
        int fd = openat(directory, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    tempName.clear();
    return -1;
}

// Gives the unnamed temporary a name of the temporary pattern in directory.
bool NameUnnamedTemp(int fd, int directory, const std::string& name, std::string& tempName)
{
    char procPath[64];
    if (snprintf_s(procPath, sizeof(procPath), sizeof(procPath) - 1, "/proc/self/fd/%d", fd) < 1) {
        return false;
    }
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        tempName = TempNamePrefix(name) + RandomSuffix();
        if (linkat(AT_FDCWD, procPath, directory, tempName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno == ENOENT && linkat(fd, "", directory, tempName.c_str(), AT_EMPTY_PATH) == 0) {
            return true;  // no /proc, but the right to link by descriptor
        }
        if (errno != EEXIST) {
            break;
        }
    }
    tempName.clear();
    return false;
}

// The mode a new file takes: 0666 less the process's umask, read from
// /proc so that no other thread sees the umask changed. Without /proc the
// file stays its owner's.
mode_t NewFileMode()
{
    mode_t mask = 077;
    UniqueFd fd(OpenRegularForRead("/proc/self/status"));
    if (!fd) {
        return 0666 & ~mask;
    }
    char text[4096];
    size_t got = 0;
    (void)ReadAll(fd.Get(), text, sizeof(text) - 1, &got);
    text[got] = '\0';
    const char* field = strstr(text, "\nUmask:");
    if (field != nullptr) {
        mask = static_cast<mode_t>(strtoul(field + strlen("\nUmask:"), nullptr, 8)) & 0777;
    }
    return 0666 & ~mask;
}

// The complete temporary takes the old file's owner (where allowed) and
// permission bits, so the replacement reads like the file it replaces; a new
// file takes the mode the umask leaves.
void GiveFinalOwnerAndMode(int fd, const struct stat* old, mode_t newMode)
{
    if (old == nullptr) {
        (void)fchmod(fd, newMode);
        return;
    }
    struct stat mine;
    if (fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid)) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Only root may give a file away; the copy keeps its writer as owner.
        }
    }
    (void)fchmod(fd, old->st_mode & 07777);
}

// A named temporary is removed when this goes, unless it was renamed.
class TempName {
public:
    TempName(int directory, std::string& name) : directory(directory), name(name) {}
    ~TempName()
    {
        if (!name.empty()) {
            (void)unlinkat(directory, name.c_str(), 0);
        }
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;

private:
    int directory;
    std::string& name;
};

// Why a lock file may not be held, as a short text for the log; nullptr
// when it may. Its owner must be root, this writer, or the target's owner,
// or any user where the class of the lock file's group or of others may
// write the target; and nobody may open it whose class may not.
const char* LockFileFault(const struct stat& lock, const struct stat* target)
{
    if (!S_ISREG(lock.st_mode)) {
        return "not a regular file";
    }
    // No link: its holder removed it meanwhile, which the name check finds.
    if (lock.st_nlink > 1) {
        return "more than one hard link";
    }
    const bool othersWrite = target != nullptr && (target->st_mode & S_IWOTH) != 0;
    const bool groupWrite = target != nullptr && (target->st_mode & S_IWGRP) != 0 && lock.st_gid == target->st_gid;
    const bool ownerMayHold = lock.st_uid == 0 || lock.st_uid == geteuid() || othersWrite || groupWrite ||
                              (target != nullptr && lock.st_uid == target->st_uid);
    if (!ownerMayHold) {
        return "owned by another user";
    }
    if ((lock.st_mode & 007) != 0 && !othersWrite) {
        return "open to others, who may not write the file";
    }
    if ((lock.st_mode & 070) != 0 && !groupWrite) {
        return "open to a group that may not write the file";
    }
    return nullptr;
}

// "<uid> (<user name>)", or the uid alone where the user has no name here.
// errno is kept: the lookup may change it even when it succeeds.
std::string OwnerText(uid_t uid)
{
    const int savedErrno = errno;
    std::string text = std::to_string(uid);
    std::vector<char> buffer(1024);
    struct passwd entry;
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < OWNER_NAME_BUFFER_MAX) {
        buffer.resize(buffer.size() * 2);
    }
    if (error == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        text += " (" + std::string(found->pw_name) + ")";
    }
    errno = savedErrno;
    return text;
}

// A lock file this writer owns takes the target's owner and group (where
// allowed) and read-write for the classes that may write the target.
void ShapeLockFile(int fd, struct stat& lock, const struct stat* target)
{
    if (lock.st_uid != geteuid() || target == nullptr) {
        return;
    }
    if (lock.st_uid != target->st_uid || lock.st_gid != target->st_gid) {
        if (fchown(fd, target->st_uid, target->st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), target->st_gid) != 0) {
            // Not ours to give away: the lock file stays the writer's alone.
        }
        (void)fstat(fd, &lock);
    }
    mode_t mode = S_IRUSR | S_IWUSR;
    if ((target->st_mode & S_IWGRP) != 0 && lock.st_gid == target->st_gid) {
        mode |= S_IRGRP | S_IWGRP;
    }
    if ((target->st_mode & S_IWOTH) != 0) {
        mode |= S_IROTH | S_IWOTH;
    }
    if ((lock.st_mode & 07777) != mode) {
        (void)fchmod(fd, mode);
    }
    (void)fstat(fd, &lock);
}

// flock, tried at growing intervals (1 ms to LOCK_POLL_MAX_MS) until
// deadline: many waiters must not keep the holder from the processor.
bool WaitForFlock(int fd, std::chrono::steady_clock::time_point deadline)
{
    int pause = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, LOCK_POLL_MAX_MS);
    }
}

}  // namespace

AtomicReplace::AtomicReplace(const char* noun, mode_t newFileMode) : noun(noun), newFileMode(newFileMode) {}

AtomicReplace::~AtomicReplace()
{
    Abort();
}

void AtomicReplace::Abort()
{
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
    text.clear();
    ReleaseLock(target.directory.Get());
    target.file.Reset();
    target.directory.Reset();
    begun = false;
}

bool AtomicReplace::Begin(const std::string& filePath)
{
    Abort();
    path = filePath;
    if (!OpenAndLock(filePath)) {
        Abort();
        return false;
    }
    if (lock.IsOpen()) {
        RemoveStaleTemporaries();
    }
    begun = true;
    return true;
}

// The path is opened once to find its directory, locked there, and opened
// again under the lock: a writer that held the lock meanwhile may have
// renamed a new file over the one first opened. The wait for the lock has
// one deadline, however many lock files and attempts it goes through.
bool AtomicReplace::OpenAndLock(const std::string& filePath)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS);
    SafeOpenRefusal refusal = SafeOpenRefusal::NONE;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        SafeOpenResult first;
        if (!SafeOpen(filePath, O_RDWR, true, first)) {
            refusal = first.refusal;
            if (refusal == SafeOpenRefusal::PATH_CHANGED) {
                continue;  // another writer's rename, before the lock: look again
            }
            break;
        }
        LockResult locked = TakeLock(first, deadline);
        if (locked == LockResult::TIMED_OUT || locked == LockResult::REFUSED) {
            return false;
        }
        if (locked == LockResult::NONE) {
            target = std::move(first);
            return true;
        }
        if (!SafeOpen(filePath, O_RDWR, true, target)) {
            refusal = target.refusal;
            break;
        }
        struct stat lockedDirectory;
        struct stat now;
        if (fstat(first.directory.Get(), &lockedDirectory) == 0 && fstat(target.directory.Get(), &now) == 0 &&
            lockedDirectory.st_dev == now.st_dev && lockedDirectory.st_ino == now.st_ino &&
            first.name == target.name) {
            if (lockName.empty()) {
                // The lock is on the first descriptor of the file itself.
                target = std::move(first);
            }
            return true;
        }
        ReleaseLock(first.directory.Get());
    }
    if (refusal != SafeOpenRefusal::NONE) {
        REPLACE_LOG(LOG_ERROR, "open file refused.[filePath=%s][reason=%s]", filePath.c_str(),
                    SafeOpenRefusalText(refusal));
    } else {
        REPLACE_LOG(LOG_ERROR, "open file failed.");
    }
    return false;
}

// The writers' lock is flock on a lock file ".<name>.lock" beside the
// target, which only those who may write the target can open: it is made
// with the target's owner and group and read-write only for the classes
// that may write the target, and one found with wider rights, or of a user
// who may not write the target, is refused, naming its owner and why. A
// lock on the directory or on the target itself could be taken by anyone
// who may read them. The file is removed when the write ends; a waiter that
// then holds the lock of a removed file opens the new one, within the same
// deadline: a user who may write the target and keeps putting new locked
// lock files in place holds a writer up for ATOMIC_LOCK_WAIT_MS, no longer.
// Where the directory takes no new file, the target itself is locked.
AtomicReplace::LockResult AtomicReplace::TakeLock(SafeOpenResult& opened,
                                                  std::chrono::steady_clock::time_point deadline)
{
    const int directory = opened.directory.Get();
    const struct stat* old = opened.file.IsOpen() ? &opened.info : nullptr;
    const std::string name = "." + opened.name + ATOMIC_LOCK_SUFFIX;
    const std::string shownPath = DirectoryPrefix(opened.resolvedPath) + name;
    for (bool again = false;; again = true) {
        if (again && std::chrono::steady_clock::now() >= deadline) {
            REPLACE_LOG(LOG_ERROR, "wait for write lock timed out.[filePath=%s][lockPath=%s]",
                        opened.resolvedPath.c_str(), shownPath.c_str());
            return LockResult::TIMED_OUT;
        }
        UniqueFd fd(openat(directory, name.c_str(), LOCK_OPEN_FLAGS | O_CREAT, S_IRUSR | S_IWUSR));
        int error = fd ? 0 : errno;
        struct stat info;
        if (!fd && (error == EACCES || error == EPERM) &&
            fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // A lock file is there that this writer could not open to create:
            // the kernel's protected-regular rule refuses that for another
            // user's file in a sticky directory, even to root, but not an
            // open without O_CREAT. Refused by its permission bits, it is
            // not this writer's to take.
            fd.Reset(openat(directory, name.c_str(), LOCK_OPEN_FLAGS));
            error = fd ? 0 : errno;
            if (!fd && error == ENOENT) {
                continue;  // its holder removed it as it finished
            }
            if (!fd && (error == EACCES || error == EPERM)) {
                const char* fault = LockFileFault(info, old);
                RefuseLockFile(opened, shownPath, info, fault != nullptr ? fault : "this writer may not open it");
                return LockResult::REFUSED;
            }
        }
        if (!fd) {
            if ((error == EACCES || error == EPERM || error == EROFS) && old != nullptr) {
                return LockTarget(opened, deadline);
            }
            if (error == ELOOP || error == EISDIR || error == ENXIO) {
                if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;  // gone meanwhile: look again
                }
                const char* fault = S_ISLNK(info.st_mode) ? "symbolic link" : LockFileFault(info, old);
                if (fault == nullptr) {
                    continue;  // replaced by a regular file meanwhile: look again
                }
                RefuseLockFile(opened, shownPath, info, fault);
                return LockResult::REFUSED;
            }
            ErrorText text(error);
            REPLACE_LOG(LOG_INFO, "write %s without lock.[filePath=%s][errorInfo=%s]", noun, path.c_str(), text.Get());
            return LockResult::NONE;
        }
        if (fstat(fd.Get(), &info) != 0) {
            return LockResult::NONE;
        }
        if (info.st_nlink == 0) {
            continue;  // its holder removed it as it finished
        }
        if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
            ShapeLockFile(fd.Get(), info, old);  // nothing else is ours to reshape
        }
        const char* fault = LockFileFault(info, old);
        if (fault != nullptr) {
            RefuseLockFile(opened, shownPath, info, fault);
            return LockResult::REFUSED;
        }
        if (!WaitForFlock(fd.Get(), deadline)) {
            REPLACE_LOG(LOG_ERROR, "wait for write lock timed out.[filePath=%s][lockPath=%s]",
                        opened.resolvedPath.c_str(), shownPath.c_str());
            return LockResult::TIMED_OUT;
        }
        struct stat named;
        if (fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == info.st_dev &&
            named.st_ino == info.st_ino) {
            lock = std::move(fd);
            lockName = name;
            return LockResult::HELD;
        }
        // The holder removed this lock file as it finished (or another put a
        // new one in its place): take the next one.
    }
}

// The lock file stays where it is: it may be a writer's that this one does
// not recognise, and removing another user's file is not this writer's to
// decide. Until someone who may removes it, writes fail here.
void AtomicReplace::RefuseLockFile(const SafeOpenResult& opened, const std::string& lockPath,
                                   const struct stat& info, const char* reason)
{
    REPLACE_LOG(LOG_ERROR, "lock file refused.[filePath=%s][lockPath=%s][owner=%s][mode=%04o][reason=%s]",
                opened.resolvedPath.c_str(), lockPath.c_str(), OwnerText(info.st_uid).c_str(),
                static_cast<unsigned int>(info.st_mode & 07777), reason);
}

AtomicReplace::LockResult AtomicReplace::LockTarget(SafeOpenResult& opened,
                                                    std::chrono::steady_clock::time_point deadline)
{
    if (!WaitForFlock(opened.file.Get(), deadline)) {
        REPLACE_LOG(LOG_ERROR, "wait for write lock timed out.[filePath=%s][lockPath=%s]",
                    opened.resolvedPath.c_str(), opened.resolvedPath.c_str());
        return LockResult::TIMED_OUT;
    }
    lockName.clear();
    return LockResult::HELD;
}

void AtomicReplace::ReleaseLock(int directory)
{
    if (lock.IsOpen() && !lockName.empty() && directory >= 0) {
        (void)unlinkat(directory, lockName.c_str(), 0);
    }
    lock.Reset();
    lockName.clear();
}

// Named temporaries of the target left by writers killed between naming and
// renaming (or by writers on file systems without unnamed files). Called
// under the lock, so none of them belongs to a live writer.
void AtomicReplace::RemoveStaleTemporaries()
{
    UniqueFd listing(openat(target.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? fdopendir(listing.Get()) : nullptr;
    if (dir == nullptr) {
        return;
    }
    (void)listing.Release();
    const std::string start = TempNamePrefix(target.name);
    std::vector<std::string> stale;
    while (struct dirent* entry = readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName.compare(0, start.size(), start) == 0 && IsTempSuffix(entryName.substr(start.size()))) {
            stale.push_back(entryName);
        }
    }
    (void)closedir(dir);
    const std::string prefix = DirectoryPrefix(target.resolvedPath);
    for (const std::string& name : stale) {
        if (unlinkat(target.directory.Get(), name.c_str(), 0) == 0) {
            REPLACE_LOG(LOG_INFO, "remove temporary file of an interrupted write.[filePath=%s]",
                        (prefix + name).c_str());
        }
    }
}

bool AtomicReplace::Write(const void* data, size_t size)
{
    if (!begun) {
        return false;
    }
    text.append(static_cast<const char*>(data), size);
    return true;
}

bool AtomicReplace::Commit()
{
    if (!begun) {
        return false;
    }
    const bool exists = target.file.IsOpen();
    struct stat now;
    if (exists && fstat(target.file.Get(), &now) == 0) {
        target.info = now;
    }
    bool done = false;
    if (exists && target.info.st_nlink > 1) {
        REPLACE_LOG(LOG_INFO, "rewrite %s in place, file has more than one hard link.[filePath=%s][links=%lu]", noun,
                    target.resolvedPath.c_str(), static_cast<unsigned long>(target.info.st_nlink));
        done = RewriteInPlace();
    } else {
        Swap outcome = SwapInNewFile();
        if (outcome == Swap::NO_NEW_FILE && !exists) {
            REPLACE_LOG(LOG_ERROR, "open file failed.");
        } else if (outcome == Swap::NO_NEW_FILE) {
            REPLACE_LOG(LOG_INFO, "rewrite %s in place, directory takes no new file.[filePath=%s]", noun,
                        target.resolvedPath.c_str());
            done = RewriteInPlace();
        } else if (outcome == Swap::REPLACED) {
            SyncDirectory();
            done = true;
        }
    }
    Abort();
    return done;
}

// True when the target's name still leads to the file opened (or still to
// nothing, for a new file). Other writers of this unit are locked out, so a
// change here is someone else's.
bool AtomicReplace::StillTheTarget()
{
    struct stat info;
    bool present = fstatat(target.directory.Get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    bool same = target.file.IsOpen()
                    ? present && S_ISREG(info.st_mode) && info.st_dev == target.info.st_dev &&
                          info.st_ino == target.info.st_ino
                    : !present && errno == ENOENT;
    if (!same) {
        REPLACE_LOG(LOG_ERROR, "open file refused.[filePath=%s][reason=%s]", target.resolvedPath.c_str(),
                    SafeOpenRefusalText(SafeOpenRefusal::PATH_CHANGED));
    }
    return same;
}

// Puts the text into a new file and renames it over the target: an unnamed
// file first, a named one where the file system has no unnamed files or
// cannot link one. NO_NEW_FILE when the directory refuses a new file.
AtomicReplace::Swap AtomicReplace::SwapInNewFile()
{
    const bool exists = target.file.IsOpen();
    const mode_t newMode = exists ? 0 : newFileMode == ATOMIC_MODE_FROM_UMASK ? NewFileMode() : newFileMode;
    const int directory = target.directory.Get();
    for (bool unnamed : {true, false}) {
        std::string tempName;
        UniqueFd temp(CreateTempIn(directory, target.name, unnamed, tempName));
        if (!temp) {
            int error = errno;
            if (unnamed && TmpfileUnsupported(error)) {
                continue;
            }
            if (error == EACCES || error == EPERM) {
                return Swap::NO_NEW_FILE;
            }
            REPLACE_LOG(LOG_ERROR, "open file failed.");
            return Swap::FAILED;
        }
        TempName cleanup(directory, tempName);
        if (!WriteAll(temp.Get(), text.data(), text.size()) || Sync(temp.Get()) != 0) {
            ErrorText error(errno);
            REPLACE_LOG(LOG_ERROR, "write file failed.[filePath=%s][errorInfo=%s]", target.resolvedPath.c_str(),
                        error.Get());
            return Swap::FAILED;
        }
        GiveFinalOwnerAndMode(temp.Get(), exists ? &target.info : nullptr, newMode);
        if (unnamed && !NameUnnamedTemp(temp.Get(), directory, target.name, tempName)) {
            continue;
        }
        if (!temp.Close() || !StillTheTarget()) {
            return Swap::FAILED;
        }
        if (renameat(directory, tempName.c_str(), directory, target.name.c_str()) != 0) {
            ErrorText error(errno);
            REPLACE_LOG(LOG_ERROR, "rename file failed.[filePath=%s][errorInfo=%s]", target.resolvedPath.c_str(),
                        error.Get());
            return Swap::FAILED;
        }
        tempName.clear();
        return Swap::REPLACED;
    }
    REPLACE_LOG(LOG_ERROR, "open file failed.");
    return Swap::FAILED;
}

// Writes the text over the opened file: the way left when the file cannot
// be replaced. Room for the new text is reserved first (or, where the file
// system cannot reserve, the part beyond the old end is written first), so
// a full file system fails the write before a byte of the old text changes.
// A reader may see the file half written.
bool AtomicReplace::RewriteInPlace()
{
    const int fd = target.file.Get();
    const size_t size = text.size();
    const auto oldSize = static_cast<size_t>(target.info.st_size);
    bool ready = size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
    if (!ready && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        ready = size <= oldSize || PwriteAll(fd, text.data() + oldSize, size - oldSize, static_cast<off_t>(oldSize));
        if (!ready) {
            int error = errno;
            if (ftruncate(fd, static_cast<off_t>(oldSize)) != 0) {
                // The old bytes are all there; only the cut of the new tail failed.
            }
            errno = error;
        }
    }
    if (ready && PwriteAll(fd, text.data(), size, 0) && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        Sync(fd) == 0) {
        return true;
    }
    ErrorText error(errno);
    REPLACE_LOG(LOG_ERROR, "write file failed.[filePath=%s][errorInfo=%s]", target.resolvedPath.c_str(), error.Get());
    return false;
}

void AtomicReplace::SyncDirectory()
{
    UniqueFd fd(openat(target.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)Sync(fd.Get());
    }
}

int CreateReplacementTemp(const std::string& target, bool unnamed, std::string& tempPath)
{
    const std::string prefix = DirectoryPrefix(target);
    const std::string name = target.substr(prefix.size());
    UniqueFd directory(open(prefix.empty() ? "." : prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        return -1;
    }
    std::string tempName;
    int fd = CreateTempIn(directory.Get(), name, unnamed, tempName);
    tempPath = tempName.empty() ? std::string() : prefix + tempName;
    return fd;
}

void SetAtomicReplaceSyncForTest(AtomicReplaceSyncFunction sync)
{
    syncFunction.store(sync, std::memory_order_relaxed);
}
