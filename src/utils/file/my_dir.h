// Reader of the processes under /proc: the executable of every process and
// the socket inodes each one holds (links "socket:[<inode>]" in
// /proc/<pid>/fd), collected into a ProcessSocketIndex the caller owns.
//
// No locks. An index must not be used by two scans at once; the running
// flag is the only value another thread may change during a scan (it is read
// atomically, before each directory entry, and ends the walk early when it
// reads false; the result stays true).
#ifndef ZEDO_UTILS_FILE_MY_DIR_H
#define ZEDO_UTILS_FILE_MY_DIR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

constexpr size_t PROCESS_LINK_BUFFER_SIZE = 4096;
constexpr size_t PROCESS_FD_PATH_SIZE = 64;
constexpr int32_t PROCESS_COOLING_VALUE = 50;
constexpr int32_t DESCRIPTOR_COOLING_VALUE = 3000;

// Filled by the scans, never cleared by them: the tables accumulate across
// calls. The caller sets pendingInodes and scanAll before a scan.
struct ProcessSocketIndex {
    std::map<int64_t, std::string> exePaths;                // pid -> /proc/<pid>/exe target (first seen)
    std::map<int64_t, int64_t> inodeOwners;                 // socket inode -> pid it was last seen in
    std::map<int64_t, std::set<int64_t>> processInodes;     // pid -> inodes of its first descriptor scan
    std::set<int64_t> pendingInodes;                        // wanted inodes; each one found is removed
    bool scanAll = false;  // false: descriptors are scanned only while an inode is pending
};

// Walks every process under /proc whose exe link can be read and hands it to
// ScanProcessSockets, sleeping pause microseconds after each one (0: none).
// False only when /proc cannot be opened or no link buffer can be had.
bool ScanAllProcesses(ProcessSocketIndex& index, unsigned int pause, const bool* running);
// The same walk under the name older callers use; forwards unchanged.
bool ScanAllProcessSockets(ProcessSocketIndex& index, unsigned int pause, const bool* running);

// Records exePath for pid (unless it has one) and, unless scanAll is false
// and nothing is pending, attributes the socket inodes of its descriptors.
// exePath must be a valid text. Always true.
bool ScanProcessSockets(long pid, const char* exePath, ProcessSocketIndex& index, const bool* running);

// The inode of a descriptor link text "socket:[<decimal>]"; false for a
// pipe, a file, an anonymous inode or anything else.
bool ParseSocketLinkInode(const char* link, int64_t& inode);

#endif
