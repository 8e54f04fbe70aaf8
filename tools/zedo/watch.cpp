// zedo watch: registers paths with the inotify watcher and prints one line
// per callback until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "utils/file/inotify_limit.h"
#include "utils/file/my_inotify.h"

namespace {

struct MaskName {
    const char* name;
    uint32_t bit;
};

// Single event bits, in the order they are printed.
const MaskName kMaskNames[] = {
    {"ACCESS", IN_ACCESS},         {"MODIFY", IN_MODIFY},           {"ATTRIB", IN_ATTRIB},
    {"CLOSE_WRITE", IN_CLOSE_WRITE}, {"CLOSE_NOWRITE", IN_CLOSE_NOWRITE}, {"OPEN", IN_OPEN},
    {"MOVED_FROM", IN_MOVED_FROM}, {"MOVED_TO", IN_MOVED_TO},       {"CREATE", IN_CREATE},
    {"DELETE", IN_DELETE},         {"DELETE_SELF", IN_DELETE_SELF}, {"MOVE_SELF", IN_MOVE_SELF},
    {"UNMOUNT", IN_UNMOUNT},       {"Q_OVERFLOW", IN_Q_OVERFLOW},   {"IGNORED", IN_IGNORED},
    {"ISDIR", IN_ISDIR},
};

// Names that a watch on a regular file never reports: the entry events of a
// directory (its children created, deleted or moved), the directory flag,
// and the events the watcher keeps to itself (queue overflow, a removed
// watch). Asking for one would wait for ever; it is refused.
const MaskName kNeverOnFiles[] = {
    {"MOVED_FROM", IN_MOVED_FROM}, {"MOVED_TO", IN_MOVED_TO}, {"MOVE", IN_MOVE},
    {"CREATE", IN_CREATE},         {"DELETE", IN_DELETE},     {"ISDIR", IN_ISDIR},
    {"Q_OVERFLOW", IN_Q_OVERFLOW}, {"IGNORED", IN_IGNORED},
};

// Names accepted by --mask beside the single bits.
const MaskName kMaskGroups[] = {
    {"CLOSE", IN_CLOSE}, {"MOVE", IN_MOVE}, {"ALL_EVENTS", IN_ALL_EVENTS},
};

constexpr const char* kInstancesLimitFile = INOTIFY_MAX_USER_INSTANCES_PATH;
constexpr const char* kWatchesLimitFile = INOTIFY_MAX_USER_WATCHES_PATH;
constexpr const char* kDefaultMask = "MODIFY,CLOSE_WRITE,DELETE_SELF,MOVE_SELF,ATTRIB";

// A mask name in any case, with or without the IN_ prefix.
bool SameMaskName(std::string name, const char* known)
{
    if (strncasecmp(name.c_str(), "IN_", 3) == 0) {
        name.erase(0, 3);
    }
    return strcasecmp(name.c_str(), known) == 0;
}

// False for an unknown name; neverOnFiles gets the first name given that a
// regular file never reports.
bool ParseMask(const std::string& text, uint32_t& mask, std::string& neverOnFiles)
{
    mask = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        for (const MaskName& m : kNeverOnFiles) {
            if (neverOnFiles.empty() && !name.empty() && SameMaskName(name, m.name)) {
                neverOnFiles = name;
            }
        }
        bool known = false;
        for (const MaskName& m : kMaskNames) {
            bool same = !name.empty() && SameMaskName(name, m.name);
            known = known || same;
            mask |= same ? m.bit : 0;
        }
        for (const MaskName& m : kMaskGroups) {
            bool same = !name.empty() && SameMaskName(name, m.name);
            known = known || same;
            mask |= same ? m.bit : 0;
        }
        if (!known) {
            return false;
        }
        if (comma == std::string::npos) {
            return mask != 0;
        }
        start = comma + 1;
    }
}

std::string MaskText(uint32_t mask)
{
    std::string text;
    for (const MaskName& m : kMaskNames) {
        if ((mask & m.bit) != 0) {
            text += text.empty() ? "" : "|";
            text += m.name;
            mask &= ~m.bit;
        }
    }
    if (mask != 0) {
        char rest[16];
        snprintf(rest, sizeof(rest), "0x%X", mask);
        text += text.empty() ? "" : "|";
        text += rest;
    }
    return text;
}

// The kernel's per-user limit in path, scaled to percent as the limit
// accounting scales it; 0 when it cannot be read. Read here, before the
// accounting is set up, so that a refusal says only why.
uint64_t ScaledKernelLimit(const char* path, int percent)
{
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    char text[64] = {0};
    bool read = fgets(text, sizeof(text), file) != nullptr;
    fclose(file);
    uint64_t value = 0;
    if (!read || !ParseInotifyLimitText(text, value)) {
        return 0;
    }
    return ScaleInotifyLimit(value, static_cast<uint32_t>(percent));
}

// A path is refused when it can never be watched: empty, or stopped by
// permissions or by a component that is not a directory. A path that does
// not exist yet is watched once it appears.
int CheckWatchable(const std::string& path)
{
    if (path.empty()) {
        return zedo::Report(zedo::EXIT_USAGE, "empty PATH: nothing can be watched there");
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? -1 : zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s: Is a directory (only regular files are watched)", path.c_str());
    }
    if (!S_ISREG(st.st_mode)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s: not a regular file (only regular files are watched)",
                            path.c_str());
    }
    if (access(path.c_str(), R_OK) != 0) {
        return zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
    }
    return -1;
}

// The watcher makes its inotify descriptor on its own thread and, when it
// cannot, only logs and tries again: find out here whether it can. Start
// takes one descriptor of its own (the wake-up event) before the thread
// makes the inotify one, so two must be free.
int CheckInotifyAvailable()
{
    int probe = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int error = errno;
    int second = probe < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
    error = probe >= 0 && second < 0 ? errno : error;
    if (second >= 0) {
        (void)close(second);
    }
    if (probe >= 0) {
        (void)close(probe);
    }
    if (probe >= 0 && second >= 0) {
        return -1;
    }
    if (error == EMFILE && probe < 0) {
        // inotify_init1 says EMFILE for the process's descriptor limit and
        // for the user's instance limit alike.
        return zedo::Report(zedo::EXIT_USAGE,
                            "inotify is unavailable: %s (the open file limit, or the user's inotify instances, %s)",
                            strerror(error), kInstancesLimitFile);
    }
    return zedo::Report(zedo::EXIT_USAGE, "inotify is unavailable: %s", strerror(error));
}

// The first error of a write to standard output; the watch thread then
// wakes the main thread (SIGUSR1), which stops watching.
std::atomic<int> g_outputError{0};
constexpr int kOutputFailedSignal = SIGUSR1;

void PrintEvent(int32_t fakeId, const char* path, const char* name, uint32_t mask, uint32_t, void*)
{
    if (g_outputError.load() != 0) {
        return;
    }
    std::string masks = MaskText(mask);
    errno = 0;
    if (printf("%d\t%s\t%s\t%s\n", fakeId, path, masks.c_str(), name != nullptr ? name : "") < 0 ||
        fflush(stdout) != 0) {
        int expected = 0;
        if (g_outputError.compare_exchange_strong(expected, errno != 0 ? errno : EIO)) {
            (void)kill(getpid(), kOutputFailedSignal);
        }
    }
}

int WatchMain(int argc, char** argv)
{
    std::string maskText = kDefaultMask;
    std::string percentText = "50";
    zedo::ArgParser parser("zedo watch [--mask NAME[,NAME...]] [--limit-percent P] PATH...",
                           "Watches each PATH with the inotify watcher (a path that does not exist yet is "
                           "watched once it appears, and again after it is recreated) and prints one line per "
                           "event: fake id, path, event names joined by '|', name. Runs until SIGINT or SIGTERM. Only "
                           "regular files are watched: a PATH that can never be watched (empty, permission denied, "
                           "a directory or another non-regular file), inotify being unavailable (descriptor or "
                           "instance limit), or a --limit-percent that leaves no inotify budget is an error "
                           "(exit 2). Event names that a regular file never reports (MOVED_FROM, MOVED_TO, MOVE, "
                           "CREATE, DELETE, ISDIR, Q_OVERFLOW, IGNORED) are refused; ALL_EVENTS takes what "
                           "applies.");
    parser.Value("--mask", &maskText, "NAMES",
                 std::string("inotify event names, any case, IN_ optional, comma-separated (default ") + kDefaultMask + ")");
    parser.Value("--limit-percent", &percentText, "P",
                 "share of the kernel's inotify limits to stay within, 0..100 (default 50)");
    std::vector<std::string> paths;
    int rc = parser.Parse(argc, argv, &paths);
    if (rc >= 0) {
        return rc;
    }
    uint32_t mask = 0;
    std::string neverOnFiles;
    if (!ParseMask(maskText, mask, neverOnFiles)) {
        return parser.UsageError("invalid --mask: " + maskText);
    }
    if (!neverOnFiles.empty()) {
        return parser.UsageError("--mask " + neverOnFiles +
                                 ": a watched regular file never reports it (directory entry events and the "
                                 "flags ISDIR, Q_OVERFLOW, IGNORED)");
    }
    long long percent = 0;
    if (!zedo::ParseInteger(percentText, 0, 100, percent)) {
        return parser.UsageError("invalid --limit-percent: " + percentText);
    }
    if (paths.empty()) {
        return parser.UsageError("no PATH given");
    }
    if (ScaledKernelLimit(kInstancesLimitFile, static_cast<int>(percent)) == 0 ||
        ScaledKernelLimit(kWatchesLimitFile, static_cast<int>(percent)) == 0) {
        return zedo::Report(zedo::EXIT_USAGE,
                            "--limit-percent %lld leaves no inotify instance or watch of the kernel's limits (%s, %s)",
                            percent, kInstancesLimitFile, kWatchesLimitFile);
    }
    for (const std::string& path : paths) {
        int code = CheckWatchable(path);
        if (code >= 0) {
            return code;
        }
    }

    int unavailable = CheckInotifyAvailable();
    if (unavailable >= 0) {
        return unavailable;
    }

    // The watch thread inherits this mask, so the signals reach sigwait only.
    sigset_t signals = zedo::BlockStopSignals();
    sigaddset(&signals, kOutputFailedSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    InotifyLimit limit;
    if (!limit.SetLimit(static_cast<int>(percent))) {
        return zedo::Report(zedo::EXIT_USAGE, "cannot read the kernel's inotify limits (%s, %s)", kInstancesLimitFile,
                            kWatchesLimitFile);
    }
    InotifyWatcher watcher;
    if (!watcher.Start(&limit)) {
        return zedo::Report(zedo::EXIT_USAGE, "cannot start the watch thread");
    }
    for (const std::string& path : paths) {
        int32_t fakeId = -1;
        if (!watcher.AddWatch(path, mask, PrintEvent, nullptr, fakeId)) {
            zedo::Report(zedo::EXIT_USAGE, "%s: cannot be registered (no watch id is free)", path.c_str());
            watcher.Stop();
            return zedo::EXIT_USAGE;
        }
    }
    int received = 0;
    sigwait(&signals, &received);
    watcher.Stop();
    if (g_outputError.load() != 0) {
        errno = g_outputError.load();
        return zedo::OutputFailed();
    }
    return zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"watch", "print inotify events on files until interrupted", WatchMain,
                                 zedo::FOLLOW_COMMAND};
