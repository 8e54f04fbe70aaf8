#include "utils/file/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define REPLACE_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/atomic_replace", level, __VA_ARGS__)

namespace {

constexpr int kTempNameAttempts = 100;
constexpr int kOpenAttempts = 3;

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
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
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
        suffix += kAlphabet[b % (sizeof(kAlphabet) - 1)];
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
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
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
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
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
        (void)fchown(fd, old->st_uid, old->st_gid);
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

}  // namespace

AtomicReplace::AtomicReplace(const char* noun) : noun(noun) {}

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
    lock.Reset();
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
// renamed a new file over the one first opened.
bool AtomicReplace::OpenAndLock(const std::string& filePath)
{
    SafeOpenRefusal refusal = SafeOpenRefusal::NONE;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        SafeOpenResult first;
        if (!SafeOpen(filePath, O_RDWR, true, first)) {
            refusal = first.refusal;
            break;
        }
        lock.Reset(openat(first.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int result = -1;
        if (lock) {
            do {
                result = flock(lock.Get(), LOCK_EX);
            } while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            ErrorText error(errno);
            REPLACE_LOG(LOG_INFO, "write %s without lock.[filePath=%s][errorInfo=%s]", noun, filePath.c_str(),
                        error.Get());
            lock.Reset();
            target = std::move(first);
            return true;
        }
        if (!SafeOpen(filePath, O_RDWR, true, target)) {
            refusal = target.refusal;
            break;
        }
        struct stat locked;
        struct stat now;
        if (fstat(lock.Get(), &locked) == 0 && fstat(target.directory.Get(), &now) == 0 &&
            locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) {
            return true;
        }
        lock.Reset();
    }
    if (refusal != SafeOpenRefusal::NONE) {
        REPLACE_LOG(LOG_ERROR, "open file refused.[filePath=%s][reason=%s]", filePath.c_str(),
                    SafeOpenRefusalText(refusal));
    } else {
        REPLACE_LOG(LOG_ERROR, "open file failed.");
    }
    return false;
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
    const mode_t newMode = exists ? 0 : NewFileMode();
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
        if (!WriteAll(temp.Get(), text.data(), text.size()) || fsync(temp.Get()) != 0) {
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

// Truncates the opened file and writes the text into it: the way left when
// the file cannot be replaced. A reader may see it empty or half written.
bool AtomicReplace::RewriteInPlace()
{
    const int fd = target.file.Get();
    if (ftruncate(fd, 0) == 0 && PwriteAll(fd, text.data(), text.size(), 0) && fsync(fd) == 0) {
        return true;
    }
    ErrorText error(errno);
    REPLACE_LOG(LOG_ERROR, "write file failed.[filePath=%s][errorInfo=%s]", target.resolvedPath.c_str(), error.Get());
    return false;
}

void AtomicReplace::SyncDirectory()
{
    if (lock.IsOpen()) {
        (void)fsync(lock.Get());
        return;
    }
    UniqueFd fd(openat(target.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)fsync(fd.Get());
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
