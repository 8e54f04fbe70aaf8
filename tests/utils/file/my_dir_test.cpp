#include "utils/file/my_dir.h"

#include <gtest/gtest.h>

#include "host_control.h"

TEST(SocketLink, OnlySocketLinksGiveAnInode)
{
    struct Case {
        const char* link;
        bool socket;
        int64_t inode;
    } cases[] = {
        {"socket:[812]", true, 812},
        {"socket:[9223372036854775807]", true, 9223372036854775807LL},
        {"pipe:[812]", false, 0},
        {"/tmp/socket:[812]", false, 0},
        {"anon_inode:[eventpoll]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[x1]", false, 0},
        {"socket:", false, 0},
    };
    for (const Case& c : cases) {
        int64_t inode = -1;
        EXPECT_EQ(ParseSocketLinkInode(c.link, inode), c.socket) << c.link;
        EXPECT_EQ(inode, c.socket ? c.inode : -1) << c.link;
    }
}

TEST(ProcessScan, ProcessWithoutFdDirectoryKeepsItsExePath)
{
    host::LogCapture capture;
    ProcessSocketIndex index;
    index.scanAll = true;
    EXPECT_TRUE(ScanProcessSockets(999999999, "/usr/bin/gone", index, nullptr));
    EXPECT_EQ(index.exePaths[999999999], "/usr/bin/gone");
    EXPECT_TRUE(index.processInodes.empty());
    EXPECT_TRUE(capture.Contains("open failed.[fdInfo=/proc/999999999/fd]", 0));
}
