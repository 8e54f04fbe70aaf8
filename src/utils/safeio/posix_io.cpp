/*
 * Defines the descriptor owner's closing steps and the read and write loops declared beside it.
 * Closing happens in UniqueFd::Reset and Close; the destructor and move assignment in the header
 * reach it through Reset. WriteAll and PwriteAll share one loop, WriteWhole, which differs only in
 * whether it writes at the descriptor's offset or at an explicit one. ReadAll and PreadFull are
 * built on the single-call ReadRetry and PreadRetry, which retry only an EINTR failure.
 */
#include "utils/safeio/posix_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

void UniqueFd::Reset(int newFd)
{
    // The fd != newFd check keeps Reset(Get()) from closing the descriptor it is about to keep.
    // errno is saved around close so that a caller resetting during error handling still reads the
    // error of the call that failed.
    if (fd >= 0 && fd != newFd) {
        int saved = errno;
        (void)close(fd);
        errno = saved;
    }
    fd = newFd;
}

bool UniqueFd::Close()
{
    if (fd < 0) {
        return true;
    }
    // Linux releases the descriptor even when close fails (also on EINTR),
    // so it is never closed twice.
    int result = close(fd);
    fd = -1;
    return result == 0;
}

namespace {

// One loop for both writes: at the descriptor's own offset, or (positioned)
// at offset, which moves on with what is written.
bool WriteWhole(int fd, const void* data, size_t size, bool positioned, off_t offset)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    // done counts bytes already written, and each pass asks only for the rest. Example: size 100
    // and a first write that returns 60 make the next pass write 40 bytes from bytes + 60, at
    // offset + 60 when positioned.
    while (done < size) {
        ssize_t put = positioned ? pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done))
                                 : write(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return false;
        }
        // A write that returns 0 for a non-empty request would loop forever, so it is reported as
        // EIO instead.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size)
{
    return WriteWhole(fd, data, size, false, 0);
}

bool PwriteAll(int fd, const void* data, size_t size, off_t offset)
{
    return WriteWhole(fd, data, size, true, offset);
}

bool ReadAll(int fd, void* data, size_t size, size_t* got)
{
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        ssize_t count = ReadRetry(fd, bytes + done, size - done);
        if (count < 0) {
            ok = false;
            break;
        }
        // A read of 0 is end of file and stops with ok still true, so a file of 30 bytes read with
        // size 100 returns true with 30 in *got.
        if (count == 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    // *got is filled on the error break as well as at end of file, so the caller knows how many
    // bytes arrived before a failure.
    if (got != nullptr) {
        *got = done;
    }
    return ok;
}

ssize_t PreadFull(int fd, void* data, size_t size, off_t offset)
{
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t count = PreadRetry(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        // An error before any byte arrived is -1. An error after some bytes ends the loop like end
        // of file, so the caller keeps the bytes already read, and errno is left as the failing
        // pread set it.
        if (count < 0 && done == 0) {
            return -1;
        }
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

ssize_t ReadRetry(int fd, void* data, size_t size)
{
    ssize_t got;
    do {
        got = read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t PreadRetry(int fd, void* data, size_t size, off_t offset)
{
    ssize_t got;
    do {
        got = pread(fd, data, size, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t WriteRetry(int fd, const void* data, size_t size)
{
    ssize_t put;
    do {
        put = write(fd, data, size);
    } while (put < 0 && errno == EINTR);
    return put;
}

ssize_t WritevRetry(int fd, const struct iovec* iov, int count)
{
    ssize_t put;
    do {
        put = writev(fd, iov, count);
    } while (put < 0 && errno == EINTR);
    return put;
}
