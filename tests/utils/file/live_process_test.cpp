// The socket table reader, the descriptor reader and the status reader
// against a real child process that holds known sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/file/my_dir.h"
#include "utils/file/netstat.h"
#include "utils/file/status.h"

namespace {

// Returns 0 when fstat fails. SocketHolder also uses 0 to mean "no IPv6 socket".
uint64_t InodeOf(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

// A child running sleep that holds a listening TCP socket on 127.0.0.1 and,
// where IPv6 works, a UDP socket on ::1. The parent keeps no copy.
class SocketHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The address is zeroed, so the port is 0 and the kernel picks one. getsockname then reads
        // the chosen port back, and ntohs turns it into host order.
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(tcp, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(tcp, 4), 0);
        socklen_t length = sizeof(address);
        ASSERT_EQ(getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length), 0);
        tcpPort = ntohs(address.sin_port);
        tcpInode = InodeOf(tcp);

        // IPv6 is optional. If socket or bind fails, udp6Inode stays 0, and TableListsTheSocket
        // takes that as the reason to skip.
        int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
        if (udp6 >= 0) {
            struct sockaddr_in6 address6 {};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            if (bind(udp6, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) == 0) {
                udp6Inode = InodeOf(udp6);
            }
        }

        // The scans are expected to report the resolved path of sleep, so it is resolved here for
        // comparison.
        char sleepPath[PATH_MAX];
        ASSERT_NE(realpath("/bin/sleep", sleepPath), nullptr);
        exe = sleepPath;
        // The child's end of this pipe closes when exec succeeds.
        int ready[2];
        // The read at 428 returns only once every write end is closed. The parent closes its own
        // at 426, and the child's closes through O_CLOEXEC on exec, or at _exit if exec fails.
        // This makes the child show sleep as its executable before any test runs.
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The sockets were made without close-on-exec, so sleep keeps them. Once the parent
            // closes its copies at 431, only the child holds them.
            execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char byte;
        ssize_t closedByExec = read(ready[0], &byte, 1);
        (void)closedByExec;
        close(ready[0]);
        close(tcp);
        if (udp6 >= 0) {
            close(udp6);
        }
    }

    void TearDown() override
    {
        if (child > 0) {
            // SIGKILL cannot be caught, and waitpid reaps the child so that no zombie is left.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    pid_t child = -1;
    uint16_t tcpPort = 0;
    uint64_t tcpInode = 0;
    uint64_t udp6Inode = 0;
    std::string exe;
};

// The pointer points into records and stays valid only while the vector is not changed.
const SocketRecord* FindInode(const std::vector<SocketRecord>& records, uint64_t inode)
{
    for (const SocketRecord& r : records) {
        if (r.inode == inode) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

TEST_F(SocketHolder, TableListsTheSocket)
{
    std::vector<SocketRecord> records;
    ASSERT_TRUE(GetTcpSockets(records, nullptr));
    const SocketRecord* tcp = FindInode(records, tcpInode);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->localIp, "127.0.0.1");
    // ntohs is applied to localPort, so the record keeps the port in network byte order.
    EXPECT_EQ(ntohs(tcp->localPort), tcpPort);
    EXPECT_EQ(tcp->remoteIp, "0.0.0.0");
    EXPECT_EQ(tcp->state, 10) << "listening";

    if (udp6Inode == 0) {
        GTEST_SKIP() << "no IPv6 on this host";
    }
    records.clear();
    ASSERT_TRUE(GetUdp6Sockets(records, nullptr));
    const SocketRecord* udp6 = FindInode(records, udp6Inode);
    ASSERT_NE(udp6, nullptr);
    EXPECT_EQ(udp6->localIp, "::1");
}

TEST_F(SocketHolder, ScanAttributesPendingInodesToTheChild)
{
    ProcessSocketIndex index;
    // Only the TCP inode is pending. The scan should move it out of pendingInodes and into
    // inodeOwners under the child's pid.
    index.pendingInodes.insert(static_cast<int64_t>(tcpInode));
    ASSERT_TRUE(ScanAllProcessSockets(index, 0, nullptr));
    EXPECT_TRUE(index.pendingInodes.empty());
    ASSERT_EQ(index.inodeOwners.count(static_cast<int64_t>(tcpInode)), 1u);
    EXPECT_EQ(index.inodeOwners[static_cast<int64_t>(tcpInode)], child);
    EXPECT_EQ(index.exePaths[child], exe);
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    // The test process is recorded too, so exePaths holds processes that own no pending socket.
    EXPECT_EQ(index.exePaths[getpid()], self) << "every process is recorded";
    ASSERT_EQ(index.processInodes.count(child), 1u);
    EXPECT_EQ(index.processInodes[child].count(static_cast<int64_t>(tcpInode)), 1u);
}

TEST_F(SocketHolder, NothingPendingMeansNoDescriptorScan)
{
    ProcessSocketIndex index;
    // With no pending inode, executables are still recorded, but no socket map is filled.
    ASSERT_TRUE(ScanAllProcesses(index, 0, nullptr));
    EXPECT_EQ(index.exePaths[child], exe);
    EXPECT_TRUE(index.processInodes.empty());
    EXPECT_TRUE(index.inodeOwners.empty());
}

TEST_F(SocketHolder, SecondScanOfAPidKeepsItsFirstRecords)
{
    ProcessSocketIndex index;
    index.scanAll = true;
    ASSERT_TRUE(ScanProcessSockets(child, "first", index, nullptr));
    ASSERT_EQ(index.processInodes[child].count(static_cast<int64_t>(tcpInode)), 1u);
    index.inodeOwners.clear();
    index.processInodes[child].clear();
    // Both maps are cleared and the pid is scanned again under another name. exePaths keeps
    // "first" and inodeOwners is refilled, but the pid's inode set stays empty.
    ASSERT_TRUE(ScanProcessSockets(child, "second", index, nullptr));
    EXPECT_EQ(index.exePaths[child], "first");
    EXPECT_EQ(index.inodeOwners[static_cast<int64_t>(tcpInode)], child) << "owners are updated by every scan";
    EXPECT_TRUE(index.processInodes[child].empty()) << "the pid's inode set is filled by its first scan only";
}

TEST_F(SocketHolder, StoppedScanRecordsNothing)
{
    ProcessSocketIndex index;
    index.scanAll = true;
    bool running = false;
    // running is false, so the call still succeeds but records no process.
    EXPECT_TRUE(ScanAllProcesses(index, 0, &running));
    EXPECT_TRUE(index.exePaths.empty());
}

TEST_F(SocketHolder, StatusOfTheChild)
{
    ProcessStatus status;
    // Only PPID and GID are asked for. gid[0] is the real group and gid[1] the effective one, and
    // the fields not asked for stay cleared.
    ASSERT_TRUE(GetProcessStatus(child, STATUS_FIELD_PPID | STATUS_FIELD_GID, status));
    EXPECT_EQ(status.pid, child);
    EXPECT_EQ(status.ppid, getpid());
    EXPECT_EQ(status.gid[0], getgid());
    EXPECT_EQ(status.gid[1], getegid());
    EXPECT_EQ(status.uid[0], 0u) << "not selected, left cleared";
    EXPECT_STREQ(status.name, "");

    // With mask 15, the name and both uid values are filled as well.
    ASSERT_TRUE(GetProcessStatus(child, 15, status));
    EXPECT_STREQ(status.name, "sleep");
    EXPECT_EQ(status.uid[0], getuid());
    EXPECT_EQ(status.uid[1], geteuid());
}
