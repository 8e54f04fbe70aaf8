/*
 * Reads whole files and streams into ByteBuffers, writes and copies files, tests paths for regular
 * files, and runs filtered shell commands. Readers of a caller's path go through
 * OpenRegularForRead, which checks the opened descriptor with fstat, so only a regular file is
 * ever read. ReadFile sizes its buffer from that fstat and reads with PreadFull, while ReadStream
 * grows its buffer in READ_CHUNK_SIZE steps up to a cap and suits files whose size says nothing,
 * and pipes. FileHandle records whether its stream came from popen, so Close uses the matching
 * call. RunCommand refuses anything HasSpecialWords flags before it opens a pipe and hands it to
 * ReadStream.
 */
#include "utils/file/my_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/safeio/posix_io.h"
#include "utils/securec/securec.h"

#define FILE_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/my_file", level, __VA_ARGS__)

namespace {

// Adds 'e' (close-on-exec) to an fopen/popen mode that lacks it.
std::string CloexecMode(const char* mode)
{
    // The glibc mode letter 'e' opens with O_CLOEXEC; for example "r" becomes "re", while "we" is
    // left as it is.
    std::string result(mode);
    if (result.find('e') == std::string::npos) {
        result += 'e';
    }
    return result;
}

// Shell control tokens refused in a command line, searched in this order.
const char* const SPECIAL_WORDS[] = {"|", ";", "&", "$", "&&", "||", ">>", ">", "<", "`", "\\", "!", "\r\n"};

// Opens path for reading a caller's file: a regular file only, never
// blocking. A path that names something else is logged with its name; the
// caller then takes its usual failure path.
bool OpenForCaller(FileHandle& handle, const char* path)
{
    if (handle.OpenRegular(path)) {
        return true;
    }
    // errno is copied before any other call, so the check sees the error from the open itself.
    int error = errno;
    if (path != nullptr && IsNotRegularFileError(error)) {
        FILE_LOG(LOG_ERROR, "Not a regular file.[file=%s]", path);
    }
    return false;
}

// True for any carriage return, or for a line feed at any index but the last: "ls\n" gives false,
// "ls\nrm x" gives true.
bool HasInnerLineBreak(const std::string& command)
{
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '\r' || (command[i] == '\n' && i + 1 != command.size())) {
            return true;
        }
    }
    return false;
}

}  // namespace

void FileHandle::Close()
{
    if (stream == nullptr) {
        return;
    }
    // A popen stream must be closed with pclose, which also waits for the command; fclose on it
    // would leave the child unreaped.
    if (isPipe) {
        (void)pclose(stream);
    } else {
        (void)fclose(stream);
    }
    // Nulling the pointer lets Close run again, from a later Open or the destructor, without
    // closing twice.
    stream = nullptr;
}

bool FileHandle::Open(const char* path, const char* mode)
{
    // A handle that is reused drops its previous stream first, so no stream is leaked.
    Close();
    stream = fopen(path, CloexecMode(mode).c_str());
    isPipe = false;
    return stream != nullptr;
}

bool FileHandle::OpenRegular(const char* path, struct stat* info)
{
    Close();
    isPipe = false;
    // UniqueFd closes the descriptor on every early return; it is released only once fdopen
    // succeeds and the stream owns it.
    UniqueFd fd(OpenRegularForRead(path, info));
    if (!fd) {
        return false;
    }
    // "re" is read-only with close-on-exec, matching the O_CLOEXEC the descriptor already carries.
    stream = fdopen(fd.Get(), "re");
    if (stream == nullptr) {
        return false;
    }
    (void)fd.Release();
    return true;
}

bool FileHandle::OpenPipe(const char* command, const char* mode)
{
    Close();
    stream = popen(command, CloexecMode(mode).c_str());
    // Close tests stream first, so isPipe is never acted on after a failed popen.
    isPipe = true;
    return stream != nullptr;
}

int OpenRegularForRead(const char* path, struct stat* info)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK stops the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return -1;
    }
    struct stat st;
    // fstat runs on the descriptor rather than the path, so the check covers the object actually
    // opened, even if the path is swapped afterwards.
    if (fstat(fd.Get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (info != nullptr) {
        *info = st;
    }
    // Release hands ownership to the caller, who must close it.
    return fd.Release();
}

bool IsNotRegularFileError(int error)
{
    // EISDIR and EINVAL come from the fstat check above; ENXIO comes from open() on a socket.
    return error == EISDIR || error == EINVAL || error == ENXIO;
}

bool ReadFile(const char* path, ByteBuffer& out)
{
    UniqueFd fd(OpenRegularForRead(path));
    if (!fd) {
        int error = errno;
        if (path != nullptr && IsNotRegularFileError(error)) {
            FILE_LOG(LOG_ERROR, "Not a regular file.[file=%s]", path);
        }
        FILE_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    // The same descriptor is passed on, so the size and the bytes both come from one opened file.
    return ReadOpenFile(fd.Get(), path, out);
}

bool ReadOpenFile(int fd, const char* path, ByteBuffer& out)
{
    // The size of the file that was opened, not of whatever the path names now.
    struct stat info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    if (fstat(fd, &info) != 0) {
        ErrorText error(errno);
        FILE_LOG(LOG_ERROR, "Failed to stat for error.[errorInfo=%s]", error.Get());
        return false;
    }
    // An empty file counts as a failure, so the caller gets false both for it and for a file that
    // cannot be opened.
    if (info.st_size == 0) {
        FILE_LOG(LOG_DEBUG, "File is empty.[file=%s]", path);
        return false;
    }
    // The cap is 10485760 bytes; a file of exactly that size is still read.
    if (info.st_size > static_cast<off_t>(MAX_READ_FILE_SIZE)) {
        FILE_LOG(LOG_ERROR, "File is too large.[size=%ld]", static_cast<long>(info.st_size));
        return false;
    }
    if (!out.Alloc(static_cast<uint64_t>(info.st_size))) {
        FILE_LOG(LOG_ERROR, "read file alloc failed.[size=%ld]", static_cast<long>(info.st_size));
        return false;
    }
    const auto total = static_cast<size_t>(info.st_size);
    // Reading starts at offset 0 whatever the descriptor's position; any count other than total
    // (for example, a file truncated meanwhile) clears out and fails.
    if (PreadFull(fd, out.GetData(), total, 0) != static_cast<ssize_t>(total)) {
        out.Clear();
        return false;
    }
    return true;
}

bool ReadStream(FileHandle& handle, uint64_t maxSize, ByteBuffer& out)
{
    // A maxSize above the cap is refused rather than lowered to it.
    if (maxSize > MAX_READ_FILE_SIZE) {
        FILE_LOG(LOG_ERROR, "Invalid parameter, max size is too large.");
        return false;
    }
    uint64_t limit = maxSize == 0 ? MAX_READ_FILE_SIZE : maxSize;
    if (!out.Alloc(READ_CHUNK_SIZE)) {
        FILE_LOG(LOG_ERROR, "read file alloc failed");
        return false;
    }
    int64_t tid = UtilsGetTid();
    FILE* stream = handle.Get();
    // Rewinding makes the read start at the beginning even if the caller has already read from the
    // stream.
    rewind(stream);
    unsigned char* position = out.GetData();
    uint64_t room = READ_CHUNK_SIZE;
    uint64_t total = 0;
    for (;;) {
        // fread returns 0 at end of stream and on an error alike; both end the loop.
        size_t got = fread(position, 1, room, stream);
        if (got == 0) {
            break;
        }
        room -= got;
        total += got;
        // The limit is checked after each read, so a stream of exactly limit bytes passes and one
        // more byte fails.
        if (total > limit) {
            out.Clear();
            FILE_LOG(LOG_DEBUG, "read file.[size=%lu max=%lu]", static_cast<unsigned long>(total),
                     static_cast<unsigned long>(limit));
            return false;
        }
        position += got;
        // For 5000 bytes: the first read fills 4096, the buffer grows to 8192, the next read gives
        // 904, then 0, and SetSize records 5000.
        if (room == 0) {
            if (!out.Extend(READ_CHUNK_SIZE)) {
                FILE_LOG(LOG_ERROR, "read file extend buf failed.[size=%lu]", static_cast<unsigned long>(out.GetSize()));
                return false;
            }
            // The position is rebuilt from GetData() + total, so it stays right even if Extend
            // moved the data.
            position = out.GetData() + total;
            room = READ_CHUNK_SIZE;
        }
        (void)UtilsCoolingSuggestCpu(tid, READ_STREAM_COOLING_VALUE);
    }
    if (total == 0) {
        out.Clear();
        return false;
    }
    (void)out.SetSize(total);
    return true;
}

bool ReadFileByStream(const char* path, ByteBuffer& out)
{
    FileHandle handle;
    // OpenForCaller has already logged a path that is not a regular file; this adds the generic
    // message.
    if (!OpenForCaller(handle, path)) {
        FILE_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    return ReadStream(handle, 0, out);
}

bool WriteFile(const char* path, const void* data, uint64_t size)
{
    FileHandle handle;
    // Mode "w" (opened as "we") creates the file or truncates it to zero before anything is
    // written.
    if (!handle.Open(path, "w")) {
        FILE_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t written = 0;
    while (written < size) {
        size_t put = fwrite(bytes + written, 1, size - written, handle.Get());
        // A write that makes no progress stops the loop; written then falls short of size and the
        // call returns false.
        if (put == 0) {
            break;
        }
        written += put;
    }
    // Flushing before Close makes errors in buffered bytes show up here; on this path the
    // destructor closes the handle.
    if (fflush(handle.Get()) != 0) {
        return false;
    }
    handle.Close();
    return written == size;
}

bool CopyFile(const char* srcPath, const char* dstPath)
{
    FileHandle destination;
    FileHandle source;
    // The destination is created or truncated before the source is opened, so it is emptied even
    // when the source then fails.
    if (!destination.Open(dstPath, "w") || !OpenForCaller(source, srcPath)) {
        FILE_LOG(LOG_ERROR, "open src file or dest file failed");
        return false;
    }
    unsigned char* chunk = new (std::nothrow) unsigned char[READ_CHUNK_SIZE];
    if (chunk == nullptr) {
        return false;
    }
    (void)memset_s(chunk, READ_CHUNK_SIZE, 0, READ_CHUNK_SIZE);
    for (;;) {
        // A return of 0 ends the copy, at end of file or on a read error alike.
        size_t got = fread(chunk, 1, READ_CHUNK_SIZE, source.Get());
        if (got == 0) {
            break;
        }
        size_t written = 0;
        while (written < got) {
            size_t put = fwrite(chunk + written, 1, got - written, destination.Get());
            if (put == 0) {
                (void)memset_s(chunk, READ_CHUNK_SIZE, 0, READ_CHUNK_SIZE);
                delete[] chunk;
                return false;
            }
            written += put;
        }
        (void)memset_s(chunk, READ_CHUNK_SIZE, 0, READ_CHUNK_SIZE);
    }
    delete[] chunk;
    destination.Close();
    source.Close();
    return true;
}

bool IsRegularFile(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    struct stat info;
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (stat(path, &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode);
}

bool IsRegularFile(const char* path, uint64_t* size)
{
    struct stat info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    // info was zeroed first, so *size is 0 when path is null or stat fails.
    bool found = path != nullptr && stat(path, &info) == 0;
    if (size != nullptr) {
        *size = static_cast<uint64_t>(info.st_size);
    }
    return found && S_ISREG(info.st_mode);
}

bool HasSpecialWords(const std::string& command)
{
    // Any single match is enough, so "&&" and "||" are already caught by "&" and "|"; "ls -l"
    // passes, "ls; rm x" does not.
    for (const char* word : SPECIAL_WORDS) {
        if (command.find(word) != std::string::npos) {
            return true;
        }
    }
    return HasInnerLineBreak(command);
}

bool RunCommand(const char* command, ByteBuffer& out)
{
    if (command == nullptr) {
        FILE_LOG(LOG_ERROR, "Invalid parameter, cmd is null.");
        return false;
    }
    // The C string is turned into a temporary std::string for the check.
    if (HasSpecialWords(command)) {
        FILE_LOG(LOG_ERROR, "the cmd include special words.[cmd=%s]", command);
        return false;
    }
    FileHandle handle;
    // Mode "r" becomes "re", so the command's output stream is not inherited by later children.
    if (!handle.OpenPipe(command, "r")) {
        FILE_LOG(LOG_ERROR, "open file failed.[cmd=%s]", command);
        return false;
    }
    // maxSize 0 caps the command's output at 10485760 bytes; a command that prints nothing gives
    // false.
    return ReadStream(handle, 0, out);
}
