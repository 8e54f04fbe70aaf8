// Counts the inotify instances (descriptors) and watches held by the agent's
// watchers and refuses new ones beyond a percentage of the kernel's per-user
// limits (/proc/sys/fs/inotify). Watches are also counted per descriptor, so
// that giving back a descriptor gives back all of its watches at once.
//
// Every request is refused until SetLimit has succeeded once. Any thread may
// call any operation; one internal lock guards all fields, and nothing but the
// logger is called under it, so callers may hold their own lock while calling
// in (the inotify watcher does: its lock always comes first).
#ifndef ZEDO_UTILS_FILE_INOTIFY_LIMIT_H
#define ZEDO_UTILS_FILE_INOTIFY_LIMIT_H

#include <pthread.h>

#include <cstdint>
#include <map>

constexpr const char* INOTIFY_MAX_USER_INSTANCES_PATH = "/proc/sys/fs/inotify/max_user_instances";
constexpr const char* INOTIFY_MAX_USER_WATCHES_PATH = "/proc/sys/fs/inotify/max_user_watches";
constexpr uint32_t INOTIFY_LIMIT_MAX_PERCENT = 100;

// The share of a kernel limit: kernelValue x percent / 100, multiplied first
// and truncated, in 64-bit unsigned arithmetic.
uint64_t ScaleInotifyLimit(uint64_t kernelValue, uint32_t percent);
// Parses the text of a kernel limit file ("%lu"); false unless exactly one
// value is converted.
bool ParseInotifyLimitText(const char* text, uint64_t& value);

class InotifyLimit {
public:
    InotifyLimit();
    ~InotifyLimit();
    InotifyLimit(const InotifyLimit&) = delete;
    InotifyLimit& operator=(const InotifyLimit&) = delete;

    // Reads both kernel limits and sets the limits to percent of them.
    // False (nothing changes) for a percent above 100, taken as unsigned, or
    // when a kernel value cannot be read or parsed. Counters are not touched.
    bool SetLimit(int percent);
    // The same with the kernel values read from the given files.
    bool SetLimitFromFiles(int percent, const char* instancesPath, const char* watchesPath);

    bool GetInstance();
    void PutInstance();
    // Gives back one instance and every watch counted for fd; forgets fd.
    void PutInstance(int fd);
    bool GetWatch(int fd);
    void PutWatch(int fd);

private:
    uint64_t maxUserInstances;
    uint64_t maxUserWatches;
    uint64_t limitInstances;
    uint64_t limitWatches;
    pthread_mutex_t mutex;
    int32_t mutexInitResult;
    std::map<int32_t, uint64_t> fdWatches;
    uint64_t currentInstances;
    uint64_t currentWatches;
};

#endif
