#include "utils/safeio/move_aside.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "utils/safeio/posix_io.h"

namespace {

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    // The system call itself: older C libraries have no wrapper.
    return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

std::atomic<MoveAsideRenameFunction> renameFunction{nullptr};

enum class Step { MOVED, TAKEN, FAILED, UNSUPPORTED };

Step ExclusiveRename(int dirFd, const std::string& name, const std::string& target)
{
    MoveAsideRenameFunction rename = renameFunction.load(std::memory_order_relaxed);
    if (rename == nullptr) {
        rename = RenameNoReplace;
    }
    if (rename(dirFd, name.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) {
        return Step::MOVED;
    }
    if (errno == EEXIST) {
        return Step::TAKEN;
    }
    // EINVAL: the file system has no exclusive rename; ENOSYS: the kernel
    // has no renameat2 (or a filter refuses it).
    return errno == EINVAL || errno == ENOSYS ? Step::UNSUPPORTED : Step::FAILED;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Without an exclusive rename: a hard link is made only where the name is
// free, then the old name goes. Where no link can be made (a file system
// without them, a file the kernel will not let us link), the target is
// checked to be free and the file renamed.
Step LinkThenUnlink(int dirFd, const std::string& name, const std::string& target)
{
    struct stat before {};
    if (fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        return Step::FAILED;
    }
    if (linkat(dirFd, name.c_str(), dirFd, target.c_str(), 0) == 0) {
        // Only the file that was linked loses its old name: when name now
        // holds another file, that one stays, and ours is aside already.
        struct stat now {};
        if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, before)) {
            (void)unlinkat(dirFd, name.c_str(), 0);
        }
        return Step::MOVED;
    }
    if (errno == EEXIST) {
        return Step::TAKEN;
    }
    if (errno == ENOENT) {
        return Step::FAILED;
    }
    struct stat taken {};
    if (fstatat(dirFd, target.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        return Step::TAKEN;
    }
    if (errno != ENOENT) {
        return Step::FAILED;
    }
    return renameat(dirFd, name.c_str(), dirFd, target.c_str()) == 0 ? Step::MOVED : Step::FAILED;
}

// Syncs the directory that holds name, so the new name is on disk. A
// failure leaves the move done (only its durability in doubt), so it is
// not reported.
void SyncParent(int dirFd, const std::string& name)
{
    size_t slash = name.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    UniqueFd dir(openat(dirFd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        (void)fsync(dir.Get());
    }
}

}  // namespace

bool MoveAside(int dirFd, const std::string& name, std::string& movedTo)
{
    movedTo.clear();
    bool exclusive = true;
    for (int i = 0; i < MOVE_ASIDE_NAMES; ++i) {
        std::string target = name + MOVE_ASIDE_SUFFIX;
        if (i > 0) {
            target += "." + std::to_string(i);
        }
        Step step = exclusive ? ExclusiveRename(dirFd, name, target) : LinkThenUnlink(dirFd, name, target);
        if (step == Step::UNSUPPORTED) {
            exclusive = false;
            step = LinkThenUnlink(dirFd, name, target);
        }
        if (step == Step::MOVED) {
            SyncParent(dirFd, name);
            movedTo = target;
            return true;
        }
        if (step == Step::FAILED) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

void SetMoveAsideRenameForTest(MoveAsideRenameFunction rename)
{
    renameFunction.store(rename, std::memory_order_relaxed);
}
