/*
 * Counts inotify descriptors and watches against limits derived from the kernel's per-user values,
 * and grants or refuses each new one. SetLimitFromFiles reads and parses both kernel files, scales
 * them by the percent and stores the results under the mutex. Get calls grant one unit while its
 * count is below its limit; Put calls give one back. Each watch is also counted under its
 * descriptor in fdWatches, so PutInstance(fd) can give back all of that descriptor's watches at
 * once. Apart from one line in PutInstance(fd), values are copied under the lock and logged after
 * it is released.
 */
#include "utils/file/inotify_limit.h"

#include "platform/log.h"
#include "utils/bytebuffer/byte_buffer.h"
#include "utils/file/my_file.h"
#include "utils/file/scoped_mutex.h"
#include "utils/securec/securec.h"

#define LIMIT_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/inotify_limit", level, __VA_ARGS__)

namespace {

unsigned long AsUlong(uint64_t v)
{
    return static_cast<unsigned long>(v);
}

}  // namespace

uint64_t ScaleInotifyLimit(uint64_t kernelValue, uint32_t percent)
{
    // The multiplication comes before the division so small values keep their share: 8192 at 50
    // gives 409600 / 100 = 4096, and 3 at 50 gives 150 / 100 = 1, truncated.
    return kernelValue * percent / INOTIFY_LIMIT_MAX_PERCENT;
}

bool ParseInotifyLimitText(const char* text, uint64_t& value)
{
    if (text == nullptr) {
        return false;
    }
    unsigned long parsed = 0;
    // %lu skips leading white space and stops at the first character that is not a digit, so the
    // file text "128\n" gives 128.
    if (sscanf_s(text, "%lu", &parsed) != 1) {
        return false;
    }
    value = parsed;
    return true;
}

InotifyLimit::InotifyLimit()
    : maxUserInstances(0),
      maxUserWatches(0),
      limitInstances(0),
      limitWatches(0),
      mutexInitResult(pthread_mutex_init(&mutex, nullptr)),
      currentInstances(0),
      currentWatches(0)
{
}

InotifyLimit::~InotifyLimit()
{
    fdWatches.clear();
    // The mutex is destroyed only when pthread_mutex_init succeeded.
    if (mutexInitResult == 0) {
        pthread_mutex_destroy(&mutex);
    }
}

bool InotifyLimit::SetLimit(int percent)
{
    return SetLimitFromFiles(percent, INOTIFY_MAX_USER_INSTANCES_PATH, INOTIFY_MAX_USER_WATCHES_PATH);
}

bool InotifyLimit::SetLimitFromFiles(int percent, const char* instancesPath, const char* watchesPath)
{
    // A negative percent becomes a large unsigned value here, for example -1 becomes 4294967295,
    // so the check below also refuses it.
    uint32_t share = static_cast<uint32_t>(percent);
    if (share > INOTIFY_LIMIT_MAX_PERCENT) {
        LIMIT_LOG(LOG_ERROR, "invalid parameter.[percent=%d]", percent);
        return false;
    }
    uint64_t instances = 0;
    uint64_t watches = 0;
    {
        // Each buffer lives in its own scope and is released before the next file is read. Nothing
        // is stored unless both files parse.
        ByteBuffer text;
        if (!ReadFileByStream(instancesPath, text)) {
            LIMIT_LOG(LOG_ERROR, "read max_user_instances conf failed.");
            return false;
        }
        if (!ParseInotifyLimitText(reinterpret_cast<const char*>(text.GetData()), instances)) {
            LIMIT_LOG(LOG_ERROR, "parse max_user_instances failed.");
            return false;
        }
    }
    {
        ByteBuffer text;
        if (!ReadFileByStream(watchesPath, text)) {
            LIMIT_LOG(LOG_ERROR, "read max_user_watches conf failed.");
            return false;
        }
        if (!ParseInotifyLimitText(reinterpret_cast<const char*>(text.GetData()), watches)) {
            LIMIT_LOG(LOG_ERROR, "parse max_user_watches failed.");
            return false;
        }
    }
    uint64_t newInstances = ScaleInotifyLimit(instances, share);
    uint64_t newWatches = ScaleInotifyLimit(watches, share);
    bool changed = false;
    {
        // The second argument passes whether pthread_mutex_init succeeded.
        ScopedMutex lock(mutex, mutexInitResult == 0);
        maxUserInstances = instances;
        maxUserWatches = watches;
        // The kernel values are always stored, but the change is logged only when a scaled limit
        // differs from the current one.
        if (newInstances != limitInstances || newWatches != limitWatches) {
            limitInstances = newInstances;
            limitWatches = newWatches;
            changed = true;
        }
    }
    if (changed) {
        LIMIT_LOG(LOG_INFO, "INOTIFY LIMIT IS SET.[newLimitInstances=%lu newLimitWatches=%lu]", AsUlong(newInstances),
                  AsUlong(newWatches));
    }
    return true;
}

bool InotifyLimit::GetInstance()
{
    bool granted = false;
    uint64_t current;
    uint64_t limit;
    {
        ScopedMutex lock(mutex, mutexInitResult == 0);
        // Until SetLimit succeeds, both limits are 0 and every request is refused. If a new limit
        // is lower than the current count, requests are refused until enough units are given back.
        if (currentInstances < limitInstances) {
            ++currentInstances;
            granted = true;
        }
        current = currentInstances;
        limit = limitInstances;
    }
    LIMIT_LOG(LOG_DEBUG, "INOTIFY GET INSTANCE.[INSTANCE=%s currentInstances=%lu limitInstances=%lu]",
              granted ? "true" : "false", AsUlong(current), AsUlong(limit));
    return granted;
}

void InotifyLimit::PutInstance()
{
    uint64_t current;
    uint64_t limit;
    {
        ScopedMutex lock(mutex, mutexInitResult == 0);
        // An unmatched Put leaves the count at 0 instead of wrapping around.
        if (currentInstances > 0) {
            --currentInstances;
        }
        current = currentInstances;
        limit = limitInstances;
    }
    LIMIT_LOG(LOG_DEBUG, "INOTIFY PUT INSTANCE.[currentInstances=%lu limitInstances=%lu]", AsUlong(current),
              AsUlong(limit));
}

void InotifyLimit::PutInstance(int fd)
{
    uint64_t instances;
    uint64_t instanceLimit;
    uint64_t watches;
    uint64_t watchLimit;
    {
        ScopedMutex lock(mutex, mutexInitResult == 0);
        if (currentInstances > 0) {
            --currentInstances;
        }
        auto it = fdWatches.find(fd);
        if (it != fdWatches.end()) {
            uint64_t held = it->second;
            LIMIT_LOG(LOG_INFO, "INOTIFY fd watches.[InotifyFd=%d watches=%lu]", fd, AsUlong(held));
            // The subtraction is clamped at 0, so per-descriptor counts that add up to more than
            // the total cannot wrap it.
            currentWatches = currentWatches < held ? 0 : currentWatches - held;
            fdWatches.erase(it);
        }
        instances = currentInstances;
        instanceLimit = limitInstances;
        watches = currentWatches;
        watchLimit = limitWatches;
    }
    LIMIT_LOG(LOG_DEBUG,
              "INOTIFY PUT INSTANCE.[fd=%d currentInstance=%lu limitInstance=%lu currentWatche=%lu limitWatche=%lu]",
              fd, AsUlong(instances), AsUlong(instanceLimit), AsUlong(watches), AsUlong(watchLimit));
}

bool InotifyLimit::GetWatch(int fd)
{
    bool granted = false;
    uint64_t current;
    uint64_t limit;
    {
        ScopedMutex lock(mutex, mutexInitResult == 0);
        if (currentWatches < limitWatches) {
            ++currentWatches;
            // For a descriptor seen for the first time, operator[] adds an entry that starts at 0.
            ++fdWatches[fd];
            granted = true;
        }
        current = currentWatches;
        limit = limitWatches;
    }
    LIMIT_LOG(LOG_DEBUG, "INOTIFY GET WATCH.[fd=%d getOk=%s currentWatches=%lu limitWatches=%lu]", fd,
              granted ? "true" : "false", AsUlong(current), AsUlong(limit));
    return granted;
}

void InotifyLimit::PutWatch(int fd)
{
    uint64_t current;
    uint64_t limit;
    {
        ScopedMutex lock(mutex, mutexInitResult == 0);
        if (currentWatches > 0) {
            --currentWatches;
        }
        auto it = fdWatches.find(fd);
        // The entry stays even when its count reaches 0; only PutInstance(fd) removes it.
        if (it != fdWatches.end() && it->second > 0) {
            --it->second;
        }
        current = currentWatches;
        limit = limitWatches;
    }
    LIMIT_LOG(LOG_DEBUG, "INOTIFY PUT WATCH.[fd=%d currentWatches=%lu limitWatches=%lu]", fd, AsUlong(current),
              AsUlong(limit));
}
