// One owner for a file descriptor, and read and write loops that finish what
// a signal interrupted.
//
// UniqueFd owns at most one descriptor and closes it when it goes (or on
// Reset/Close); it moves, never copies. The loops retry a call that failed
// with EINTR and go on after a short transfer; any other failure returns
// with errno set by the call that failed. No state, no locks: safe from any
// thread on descriptors the caller does not share.
#ifndef ZEDO_UTILS_SAFEIO_POSIX_IO_H
#define ZEDO_UTILS_SAFEIO_POSIX_IO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    bool IsOpen() const { return fd >= 0; }
    explicit operator bool() const { return IsOpen(); }
    // Gives the descriptor up without closing it; -1 when none was held.
    int Release()
    {
        int kept = fd;
        fd = -1;
        return kept;
    }
    // Closes the held descriptor (its errno is preserved) and takes newFd.
    void Reset(int newFd = -1);
    // Closes the held descriptor and says whether close succeeded (errno
    // set when not): a write is complete only when its close is. True when
    // none was held.
    bool Close();

private:
    int fd = -1;
};

// Writes all size bytes. False with errno on failure (EIO when write makes
// no progress); some bytes may have been written by then.
bool WriteAll(int fd, const void* data, size_t size);
// pwrite of all size bytes at offset; as WriteAll.
bool PwriteAll(int fd, const void* data, size_t size, off_t offset);
// Reads until size bytes or the end of the file. *got (when set) receives
// the count read, also on failure. False with errno on a read error; the
// end of the file is no error.
bool ReadAll(int fd, void* data, size_t size, size_t* got);
// pread until size bytes or the end of the file, from offset: the count
// read (short only at the end of the file), or -1 with errno when the first
// pread fails. A failure after some bytes returns those bytes.
ssize_t PreadFull(int fd, void* data, size_t size, off_t offset);
// One read / pread, retried while it fails with EINTR.
ssize_t ReadRetry(int fd, void* data, size_t size);
ssize_t PreadRetry(int fd, void* data, size_t size, off_t offset);
// One write / writev, retried while it fails with EINTR: the count written
// (which may be short), or -1 with errno.
ssize_t WriteRetry(int fd, const void* data, size_t size);
ssize_t WritevRetry(int fd, const struct iovec* iov, int count);

#endif
