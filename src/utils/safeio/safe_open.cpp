/*
 * Resolves a path by hand, one component at a time, while holding an O_PATH descriptor to the
 * directory reached so far. A later step therefore cannot be redirected through a renamed parent.
 * PathWalk keeps a queue of the components still to visit. A symbolic link's target is pushed onto
 * the front of that queue. A component that changed between the fstatat look and the open is
 * pushed back and looked at again. The walk ends either in Finish, which moves the descriptors
 * into the caller's SafeOpenResult, or in false with errno, after which SafeOpen closes anything
 * that was partly filled. The test hook pointer, read and written with relaxed atomics, is the
 * only state shared between calls.
 */
#include "utils/safeio/safe_open.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::atomic<SafeOpenLookHook> lookHook{nullptr};

// The components of a path in order, without empty ones and ".".
void AppendComponents(const std::string& text, std::deque<std::string>& parts, bool atFront)
{
    std::vector<std::string> found;
    size_t start = 0;
    // start <= size lets the text after the last slash be taken once, including the empty tail
    // after a trailing slash. For example, "a//b/./c" yields a, b, c. A ".." is kept as a
    // component and is opened like any other name relative to the held directory.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            slash = text.size();
        }
        std::string part = text.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            found.push_back(part);
        }
        start = slash + 1;
    }
    // Link targets go in front so they are walked before what remained of the path. For example,
    // rest [b, c] and a target "x/y" become [x, y, b, c].
    if (atFront) {
        parts.insert(parts.begin(), found.begin(), found.end());
    } else {
        parts.insert(parts.end(), found.begin(), found.end());
    }
}

std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty()) {
        return name;
    }
    // An empty directory text means the walk started at ".", so the bare name is returned. Joining
    // "/" and "etc" gives "/etc" without a doubled slash.
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Setting EACCES makes a refusal look like a permission error to a caller that reads only errno;
// result.refusal tells the two apart.
bool Refuse(SafeOpenResult& result, SafeOpenRefusal why)
{
    result.refusal = why;
    errno = EACCES;
    return false;
}

// Walks a path on descriptors; see the header for the rules.
class PathWalk {
public:
    PathWalk(int accessMode, bool allowMissing, SafeOpenResult& result)
        : accessMode(accessMode), allowMissing(allowMissing), result(result)
    {
    }

    bool Run(const std::string& path)
    {
        if (path.empty()) {
            errno = ENOENT;
            return false;
        }
        const bool absolute = path[0] == '/';
        if (!StartAt(absolute)) {
            return false;
        }
        AppendComponents(path, rest, false);
        // A path that ends in a slash or names no component ("/", ".")
        // names a directory.
        const bool directoryOnly = path.back() == '/' || rest.empty() || rest.back() == "..";
        while (!rest.empty()) {
            lookAgain = false;
            std::string name = rest.front();
            rest.pop_front();
            struct stat info;
            // Only a missing last component can succeed here, and only with allowMissing and when
            // the path does not demand a directory. Finish is then called without a stat, so it
            // records where a file would go without opening one. In every other case the
            // expression is false before Finish runs, and fstatat's errno is kept.
            if (fstatat(directory.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return rest.empty() && errno == ENOENT && allowMissing && !directoryOnly && Finish(name, nullptr, path);
            }
            // A link's target components are now at the front of rest, so the loop continues with
            // them rather than with this name.
            if (S_ISLNK(info.st_mode)) {
                if (!FollowLink(name)) {
                    return false;
                }
                continue;
            }
            // More components follow, so this name has to be a directory that can be entered.
            if (!rest.empty()) {
                if (!EnterDirectory(name, info)) {
                    return false;
                }
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                errno = EISDIR;
                return false;
            }
            if (directoryOnly) {
                errno = ENOTDIR;
                return false;
            }
            if (!S_ISREG(info.st_mode)) {
                errno = EINVAL;
                return false;
            }
            if (!Finish(name, &info, path)) {
                return false;
            }
            // Finish set lookAgain when the name had changed under it and was pushed back, so the
            // loop looks at it again instead of returning.
            if (lookAgain) {
                continue;
            }
            return true;
        }
        // The queue emptied without a final name, as for "/", "." or "a/..", so the path named a
        // directory.
        errno = EISDIR;
        return false;
    }

private:
    bool StartAt(bool absolute)
    {
        // An O_PATH open of the start needs no read permission. directoryText stays empty for a
        // relative walk so that JoinPath keeps the result relative.
        directory.Reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        directoryText = absolute ? "/" : "";
        return directory.IsOpen();
    }

    bool EnterDirectory(const std::string& name, const struct stat& seen)
    {
        if (!S_ISDIR(seen.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail instead of following when the name was
        // swapped for a link or a non-directory after fstatat. Those errors, and ENOENT, count as
        // a change and go to LookAgain.
        UniqueFd next(openat(directory.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (!next.IsOpen()) {
            return errno == ELOOP || errno == ENOTDIR || errno == ENOENT ? LookAgain(name) : false;
        }
        if (fstat(next.Get(), &opened) != 0) {
            return false;
        }
        // Device and inode have to match what fstatat saw. Otherwise a different directory was
        // renamed into place between the look and the open.
        if (!SameFile(opened, seen)) {
            return LookAgain(name);
        }
        directory = std::move(next);
        directoryText = JoinPath(directoryText, name);
        return true;
    }

    // The link itself is opened (O_PATH), so the owner checked and the text
    // read belong to the same link.
    bool FollowLink(const std::string& name)
    {
        UniqueFd link(openat(directory.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat linkInfo;
        struct stat directoryInfo;
        if (!link.IsOpen()) {
            return errno == ENOENT ? LookAgain(name) : false;
        }
        if (fstat(link.Get(), &linkInfo) != 0 || fstat(directory.Get(), &directoryInfo) != 0) {
            return false;
        }
        if (!S_ISLNK(linkInfo.st_mode)) {
            return LookAgain(name);
        }
        // The count covers the whole walk, so the 41st link met anywhere in the path fails with
        // ELOOP.
        if (++links > SAFE_OPEN_MAX_LINKS) {
            errno = ELOOP;
            return false;
        }
        // The rule is checked against the directory that holds the link and the owner of the
        // opened link, before its target is read.
        if (!SymlinkMayBeFollowed(directoryInfo, linkInfo.st_uid, geteuid())) {
            return Refuse(result, SafeOpenRefusal::UNSAFE_LINK);
        }
        std::vector<char> buffer(static_cast<size_t>(PATH_MAX) + 1, '\0');
        ssize_t length = readlinkat(link.Get(), "", buffer.data(), PATH_MAX);
        // An empty target is reported as ENOENT. A negative length keeps readlinkat's own errno.
        if (length < 1) {
            if (length == 0) {
                errno = ENOENT;
            }
            return false;
        }
        std::string target(buffer.data(), static_cast<size_t>(length));
        followed = true;
        // An absolute target restarts at the root. A relative one is resolved from the directory
        // that holds the link, which is still the held descriptor.
        if (target[0] == '/' && !StartAt(true)) {
            return false;
        }
        AppendComponents(target, rest, true);
        return true;
    }

    // The name was replaced between the look and the open (another writer
    // renamed a new file over it, say): what is there now is looked at and
    // checked again from the start. A path that keeps changing is refused.
    bool LookAgain(const std::string& name)
    {
        // The count covers the whole walk, not one name, so the ninth change anywhere is refused
        // as PATH_CHANGED.
        if (++changes > SAFE_OPEN_MAX_CHANGES) {
            return Refuse(result, SafeOpenRefusal::PATH_CHANGED);
        }
        rest.push_front(name);
        lookAgain = true;
        return true;
    }

    bool Finish(const std::string& name, const struct stat* seen, const std::string& path)
    {
        // The name and path are recorded before any open, so the allowMissing case, which passes
        // no stat, gets them too.
        result.name = name;
        result.resolvedPath = followed ? JoinPath(directoryText, name) : path;
        (void)memset(&result.info, 0, sizeof(result.info));
        if (seen != nullptr) {
            if (SafeOpenLookHook hook = lookHook.load(std::memory_order_relaxed)) {
                hook(directory.Get(), name.c_str());
            }
            // Never through a link, never waiting (a FIFO put here since the
            // look); what was opened must then be what was looked at.
            UniqueFd file(openat(directory.Get(), name.c_str(),
                                 accessMode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
            if (!file.IsOpen()) {
                // ELOOP means the name became a link (O_NOFOLLOW), and ENOENT means it was
                // removed. Both are looked at again, and on that look a missing name may still
                // succeed under allowMissing. Other errors, such as EACCES, end the walk.
                return errno == ELOOP || errno == ENOENT ? LookAgain(name) : false;
            }
            struct stat opened;
            if (fstat(file.Get(), &opened) != 0) {
                return false;
            }
            if (!SameFile(opened, *seen)) {
                return LookAgain(name);
            }
            result.file = std::move(file);
            result.info = opened;
        }
        // The held directory passes to the result on both paths, which ends the walk's hold on it.
        result.directory = std::move(directory);
        return true;
    }

    const int accessMode;
    const bool allowMissing;
    SafeOpenResult& result;
    UniqueFd directory;
    std::string directoryText;
    std::deque<std::string> rest;
    // links and changes count over the whole walk. lookAgain is cleared at the top of each loop
    // pass.
    int links = 0;
    int changes = 0;
    bool followed = false;
    bool lookAgain = false;
};

}  // namespace

bool SymlinkMayBeFollowed(const struct stat& directory, uid_t linkOwner, uid_t follower)
{
    // Only a directory with both the sticky and the other-write bits restricts links. For example,
    // mode 1777 owned by root refuses a link owned by uid 1000 to follower 1001 but allows it to
    // 1000. Mode 0777 allows it to anyone.
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((directory.st_mode & shared) != shared) {
        return true;
    }
    return linkOwner == follower || linkOwner == directory.st_uid;
}

bool SafeOpen(const std::string& path, int accessMode, bool allowMissing, SafeOpenResult& result)
{
    // The result is reset first so that nothing from an earlier call on the same object survives.
    result = SafeOpenResult();
    PathWalk walk(accessMode, allowMissing, result);
    if (walk.Run(path)) {
        return true;
    }
    int error = errno;
    // A failed walk may already have filled file or directory, so both are closed and a failed
    // call hands back no open descriptor.
    result.file.Reset();
    result.directory.Reset();
    errno = error;
    return false;
}

int SafeOpenRegularForRead(const char* path, struct stat* info, SafeOpenRefusal* refusal)
{
    SafeOpenResult result;
    // A null path never reaches SafeOpen, so the refusal then reads NONE and errno is set to
    // EINVAL below.
    bool opened = path != nullptr && SafeOpen(path, O_RDONLY, false, result);
    if (refusal != nullptr) {
        *refusal = result.refusal;
    }
    if (!opened) {
        if (path == nullptr) {
            errno = EINVAL;
        }
        return -1;
    }
    if (info != nullptr) {
        *info = result.info;
    }
    // Release hands the descriptor to the caller, so result's destructor does not close it.
    return result.file.Release();
}

const char* SafeOpenRefusalText(SafeOpenRefusal refusal)
{
    switch (refusal) {
        case SafeOpenRefusal::UNSAFE_LINK:
            return "symbolic link in a shared directory owned by another user";
        case SafeOpenRefusal::PATH_CHANGED:
            return "path changed between the checks";
        default:
            return "";
    }
}

void SetSafeOpenLookHookForTest(SafeOpenLookHook hook)
{
    lookHook.store(hook, std::memory_order_relaxed);
}
