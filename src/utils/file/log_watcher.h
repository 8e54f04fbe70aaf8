// Follows one text log file by path: each ReadNewLines returns the whole
// lines appended since the previous call, across truncation and rotation.
//
// Between two calls the follower tells apart:
//  - growth: read on from the saved position;
//  - truncation in place (same file, smaller, same first 128 bytes): carry on
//    from the new end ("Log is truncated.");
//  - rotation: another file now stands at the path (device or inode changed,
//    even if it has already grown past the saved position), or the file
//    shrank without its head, or its head changed: the unread rest is read
//    from the rotated copy <path>.1 or <path>.1.gz, then the new file is
//    followed from its beginning.
// A last line without its line feed is held back until the line feed
// arrives (a rotated copy, which grows no more, gives it as it stands). A
// line longer than LINE_BUFFER_SIZE - 1 bytes is delivered in pieces of that
// many bytes, the last piece holding the rest. A line holding a zero byte is
// returned up to that byte.
//
// No lock: one object is used by one thread at a time; separate objects may
// run on separate threads (each has its own line buffer). Nothing stays open
// between calls.
#ifndef ZEDO_UTILS_FILE_LOG_WATCHER_H
#define ZEDO_UTILS_FILE_LOG_WATCHER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t HEAD_SIZE = 128;
constexpr size_t LINE_BUFFER_SIZE = 4096;
constexpr const char* ROTATED_SUFFIX = ".1";
constexpr const char* ROTATED_GZ_SUFFIX = ".1.gz";

class LogWatcher {
public:
    LogWatcher();
    ~LogWatcher();
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Resolves path (realpath) and, for an existing regular file, takes its
    // end as the position. On failure the previous path stays.
    void SetPath(const std::string& path);
    // Drops the position: the next read starts at the file's end.
    void ResetOffset();
    // True when no 128-byte head is held or the file no longer begins with it.
    bool HasHeadChanged();
    // Appends the new lines (without line feeds) to lines, which it does not
    // clear. False when no path is set or the file cannot be examined.
    bool ReadNewLines(std::vector<std::string>& lines);

private:
    void ResolvePath(const std::string& newPath);
    bool FollowOnce(std::vector<std::string>& lines);
    void ReadHead();
    bool HeadMatches(const std::string& filePath);
    bool CopyBeginsWithHead(const std::string& filePath);
    void ReadLines(const std::string& filePath, std::vector<std::string>& lines, bool isRotatedCopy);
    void ReadRotatedFile(std::vector<std::string>& lines);
    bool ReadCompressedCopy(const std::string& gzPath, std::vector<std::string>& lines);
    void HoldIdentity(dev_t device, ino_t inode);
    void ForgetHead();

    std::string path;
    int64_t offset;
    char head[HEAD_SIZE + 1];
    bool headValid;
    // Bytes of head captured so far (up to HEAD_SIZE); a shorter capture
    // still identifies the rotated copy of a short log.
    size_t headLength;
    // The file the position belongs to.
    bool identityValid;
    dev_t device;
    ino_t inode;
    char lineBuffer[LINE_BUFFER_SIZE];
};

#endif
