// Holds a pthread mutex for a scope, so that no path out of a locked section
// (early return, exception) leaves it locked. A mutex whose initialisation
// failed is not used: the object then runs unguarded rather than deadlocking.
#ifndef ZEDO_UTILS_FILE_SCOPED_MUTEX_H
#define ZEDO_UTILS_FILE_SCOPED_MUTEX_H

#include <pthread.h>

class ScopedMutex {
public:
    ScopedMutex(pthread_mutex_t& m, bool usable) : mutex(m), locked(usable && pthread_mutex_lock(&m) == 0) {}
    ~ScopedMutex()
    {
        if (locked) {
            pthread_mutex_unlock(&mutex);
        }
    }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    pthread_mutex_t& mutex;
    bool locked;
};

#endif
