/*
 * Tests for two things: the parser that takes a socket inode from descriptor link text, and the
 * scan of /proc that fills a ProcessSocketIndex. The scan starts from a set of pendingInodes to
 * find. It records each found socket inode's owner pid in inodeOwners, each pid's executable path
 * in exePaths, and each pid's socket inodes in processInodes, removing each found inode from
 * pendingInodes.
 */
#include "utils/file/my_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host_control.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

TEST(SocketLink, OnlySocketLinksGiveAnInode)
{
    // Each case is link text with the expected verdict and, for accepted links, the inode parsed
    // from it.
    struct Case {
        const char* link;
        bool socket;
        int64_t inode;
    } cases[] = {
        {"socket:[812]", true, 812},
        {"socket:[+812]", true, 812},
        {"socket:[ 812]", true, 812},
        {"socket:[0812]", true, 812},
        {"socket:[123456789012345678]", true, 123456789012345678LL},
        {"socket:[1234567890123456789]", true, 1234567890123456789LL},
        {"socket:[9223372036854775807]", true, 9223372036854775807LL},
        {"pipe:[812]", false, 0},
        {"/tmp/socket:[812]", false, 0},
        {"anon_inode:[eventpoll]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[x1]", false, 0},
        {"socket:", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so the second check proves that a rejected link leaves the output
        // untouched.
        int64_t inode = -1;
        EXPECT_EQ(ParseSocketLinkInode(c.link, inode), c.socket) << c.link;
        EXPECT_EQ(inode, c.socket ? c.inode : -1) << c.link;
    }
}

// The scan reads links of many lengths through one buffer: a short socket
// link read after longer ones must come out whole and alone.
TEST(ProcessScan, FindsThisProcessSocketsAmongOtherDescriptors)
{
    TempDir dir;
    // A 200-character name makes this descriptor's link far longer than the socket links read by
    // the same scan.
    std::string longName = dir.File(std::string(200, 'x'));
    int file = open(longName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    int pipes[2];
    // The pipe's descriptor links to pipe text, which must not be taken for a socket.
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    int sockets[3];
    std::set<int64_t> inodes;
    for (int& s : sockets) {
        s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        struct stat st;
        ASSERT_EQ(fstat(s, &st), 0);
        // The inode from fstat is the number that appears in the socket's descriptor link.
        inodes.insert(static_cast<int64_t>(st.st_ino));
    }

    ProcessSocketIndex index;
    // The scan is expected to remove each of these inodes once it finds the owning process.
    index.pendingInodes = inodes;
    EXPECT_TRUE(ScanAllProcesses(index, 0, nullptr));
    EXPECT_TRUE(index.pendingInodes.empty());
    for (int64_t inode : inodes) {
        EXPECT_EQ(index.inodeOwners[inode], getpid()) << inode;
    }
    char self[4096];
    // One byte is held back and the string is built from n, since readlink writes no terminator.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(index.exePaths[getpid()], std::string(self, static_cast<size_t>(n)));
    EXPECT_EQ(index.processInodes[getpid()].size(), inodes.size() + 0u) << "only sockets";

    for (int s : sockets) {
        close(s);
    }
    close(pipes[0]);
    close(pipes[1]);
    close(file);
}

TEST(ProcessScan, ProcessWithoutFdDirectoryKeepsItsExePath)
{
    host::LogCapture capture;
    ProcessSocketIndex index;
    index.scanAll = true;
    // No process has this pid, so its fd directory cannot be opened. The call still succeeds,
    // records the given exe path and adds no sockets.
    EXPECT_TRUE(ScanProcessSockets(999999999, "/usr/bin/gone", index, nullptr));
    EXPECT_EQ(index.exePaths[999999999], "/usr/bin/gone");
    EXPECT_TRUE(index.processInodes.empty());
    EXPECT_TRUE(capture.Contains("open failed.[fdInfo=/proc/999999999/fd]", 0));
}
