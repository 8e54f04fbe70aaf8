// Whole-file and whole-stream readers (capped at 10 MiB), a file writer and
// copier, regular-file tests, and a command runner that refuses shell
// control characters. No state, no locks; every call opens and closes its
// own streams, except ReadStream, which reads a stream its caller opened.
#ifndef ZEDO_UTILS_FILE_MY_FILE_H
#define ZEDO_UTILS_FILE_MY_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "utils/bytebuffer/byte_buffer.h"

constexpr uint64_t MAX_READ_FILE_SIZE = 10485760;
constexpr uint64_t READ_CHUNK_SIZE = 4096;
constexpr int32_t READ_STREAM_COOLING_VALUE = 50000;

// Owns one stdio stream and closes it the way it was opened (fclose or
// pclose). Streams are opened close-on-exec, so commands run by the host
// never inherit them.
class FileHandle {
public:
    FileHandle() : stream(nullptr), isPipe(false) {}
    ~FileHandle() { Close(); }

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    void Close();
    bool Open(const char* path, const char* mode);
    // Read-only stream on OpenRegularForRead's descriptor; errno as there.
    bool OpenRegular(const char* path, struct stat* info = nullptr);
    bool OpenPipe(const char* command, const char* mode);
    FILE* Get() const { return stream; }
    bool IsOpen() const { return stream != nullptr; }

private:
    FILE* stream;
    bool isPipe;
};

// Opens path read-only, non-blocking and close-on-exec, and keeps the
// descriptor only when fstat on it says regular file: a FIFO, socket, device
// or directory put in the path's place never blocks or feeds the caller.
// Returns the descriptor, or -1 with errno set (EISDIR for a directory,
// EINVAL for any other kind that is not a regular file). info, when set,
// receives the descriptor's fstat.
int OpenRegularForRead(const char* path, struct stat* info = nullptr);
// True for the errno of an OpenRegularForRead that found something other
// than a regular file at the path (a socket fails in open() itself, ENXIO).
bool IsNotRegularFileError(int error);

// The readers below open the caller's path with OpenRegularForRead: a FIFO,
// socket, device or directory in its place is refused at once (logged as
// "Not a regular file.[file=...]" besides the reader's own failure message).

// A whole regular file, sized by fstat, into out (followed by a zero byte).
bool ReadFile(const char* path, ByteBuffer& out);
// The same on a regular file its caller opened (read from offset 0); path
// only names it in the log.
bool ReadOpenFile(int fd, const char* path, ByteBuffer& out);
// The open stream from its start to its end, growing in 4096-byte steps;
// maxSize 0 means 10 MiB. Fails on an empty stream.
bool ReadStream(FileHandle& handle, uint64_t maxSize, ByteBuffer& out);
// ReadStream on a file whose stat size says nothing (/proc).
bool ReadFileByStream(const char* path, ByteBuffer& out);
// Creates or truncates path and writes size bytes in place.
bool WriteFile(const char* path, const void* data, uint64_t size);
// Copies a regular file in 4096-byte chunks (the destination opened first).
bool CopyFile(const char* srcPath, const char* dstPath);
bool IsRegularFile(const char* path);
// As above, and reports the stat size (0 when stat fails) when size is set.
bool IsRegularFile(const char* path, uint64_t* size);
// True when the command holds a shell control token, or a line break other
// than one line feed at its very end.
bool HasSpecialWords(const std::string& command);
// Runs the command through the shell and returns its standard output.
bool RunCommand(const char* command, ByteBuffer& out);

#endif
