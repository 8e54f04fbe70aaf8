/*
 * Exercises the POSIX helpers: UniqueFd ownership of a descriptor, whole-buffer reads and writes
 * that keep going through short counts and EINTR, positioned reads and writes, and the single-call
 * retry wrappers. InterruptingSignal installs a SIGUSR1 handler without SA_RESTART, so each signal
 * makes a blocked system call return EINTR unless the helper retries. One thread sleeps in the
 * call while another sends the signal with pthread_kill. ThreadState reads /proc, so a signal is
 * sent only once the target thread is actually asleep.
 */
#include "utils/safeio/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "support/temp_dir.h"
#include "support/wait.h"

using testsupport::TempDir;

namespace {

bool IsOpenDescriptor(int fd)
{
    // F_GETFD fails with EBADF once the number is closed, which tells whether a UniqueFd really
    // closed it.
    return fcntl(fd, F_GETFD) != -1;
}

void Ignore(int) {}

// A handler without SA_RESTART, so a blocked read or write returns EINTR.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = Ignore;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The previous action is kept in old, so the destructor can restore it and other tests
        // keep the handler they had.
        sigaction(SIGUSR1, &action, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }

private:
    struct sigaction old {};
};

}  // namespace

TEST(UniqueFd, ClosesOnceAndMovesOwnership)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd reader(fds[0]);
        UniqueFd moved(std::move(reader));
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_TRUE(static_cast<bool>(moved));
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.Get(), fds[0]);
        EXPECT_TRUE(IsOpenDescriptor(fds[0]));
    }
    EXPECT_FALSE(IsOpenDescriptor(fds[0])) << "closed when its last owner went";

    UniqueFd writer(fds[1]);
    int released = writer.Release();
    EXPECT_EQ(released, fds[1]);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_TRUE(IsOpenDescriptor(released)) << "Release does not close";
    // Reset gives ownership back to writer, so the following Close closes the descriptor released
    // above.
    writer.Reset(released);
    EXPECT_TRUE(writer.Close());
    EXPECT_FALSE(IsOpenDescriptor(released));
    EXPECT_TRUE(writer.Close()) << "closing nothing is no error";

    errno = ENOSPC;
    // Even if closing this number fails, Reset must leave the errno that was set beforehand, here
    // ENOSPC.
    UniqueFd bad(12345);
    bad.Reset();
    EXPECT_EQ(errno, ENOSPC) << "Reset keeps errno for the caller's message";
}

// A pipe filled and drained in small pieces while the other side keeps
// being interrupted by a signal: every byte arrives, in order.
TEST(PosixIo, WholeTransfersSurviveSignalsAndShortCounts)
{
    InterruptingSignal signal;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        // The pattern changes with position, so a lost, repeated or reordered piece fails the
        // final compare.
        sent[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::atomic<bool> done{false};
    // Holds the main thread, which runs ReadAll below; the interrupter signals it every 200
    // microseconds until done is set.
    pthread_t readerThread = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(readerThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread producer([&] {
        EXPECT_TRUE(WriteAll(writer.Get(), sent.data(), sent.size()));
        // Closing the write end gives the reader end of file, which ends ReadAll.
        writer.Reset();
    });
    // The buffer is ten bytes larger than what is sent, so ReadAll meets end of file before it is
    // full and got must equal the sent size.
    std::string received(sent.size() + 10, 'x');
    size_t got = 0;
    EXPECT_TRUE(ReadAll(reader.Get(), &received[0], received.size(), &got)) << "the end of the pipe is no error";
    done = true;
    producer.join();
    interrupter.join();
    ASSERT_EQ(got, sent.size());
    EXPECT_TRUE(received.compare(0, got, sent) == 0);
}

TEST(PosixIo, PositionedReadsAndWrites)
{
    TempDir dir;
    std::string path = dir.Write("f", "0123456789");
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_TRUE(PwriteAll(fd.Get(), "ab", 2, 4));
    char buffer[16] = {};
    // After PwriteAll the file holds 0123ab6789, so reading 16 bytes from offset 2 returns only
    // the 8 that are left.
    EXPECT_EQ(PreadFull(fd.Get(), buffer, sizeof(buffer), 2), 8) << "short only at the end of the file";
    EXPECT_EQ(std::string(buffer, 8), "23ab6789");
    EXPECT_EQ(PreadFull(fd.Get(), buffer, sizeof(buffer), 100), 0);
    EXPECT_EQ(PreadRetry(fd.Get(), buffer, 3, 0), 3);

    UniqueFd readOnly(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(WriteAll(readOnly.Get(), "x", 1));
    // The descriptor was opened read-only, so the write fails and WriteAll leaves EBADF in errno.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(PreadFull(-1, buffer, 1, 0), -1);
    size_t got = 99;
    EXPECT_FALSE(ReadAll(-1, buffer, 1, &got));
    EXPECT_EQ(got, 0u);
}

namespace {

// The scheduler's state letter of a thread of this process ('S' while it
// sleeps in a blocking call), or '?' .
char ThreadState(pid_t tid)
{
    std::string stat = testsupport::ReadAll("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = stat.rfind(')');
    // The fields follow the command name in parentheses, and that name may itself contain ')', so
    // the last one is searched. For 123 (test) S 1 the ')' is at index 9 and the state letter at
    // 11.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

// A single write into a full pipe, interrupted several times while it waits:
// the retry hides each EINTR and the write completes once there is room.
TEST(PosixIo, SingleWritesRetryWhenInterrupted)
{
    struct Case {
        const char* what;
        ssize_t (*write)(int fd, const std::string& data);
    };
    const Case cases[] = {
        {"write", [](int fd, const std::string& data) { return WriteRetry(fd, data.data(), data.size()); }},
        {"writev",
         [](int fd, const std::string& data) {
             struct iovec parts[2] = {{const_cast<char*>(data.data()), 3},
                                      {const_cast<char*>(data.data()) + 3, data.size() - 3}};
             return WritevRetry(fd, parts, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterruptingSignal signal;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd reader(fds[0]);
        UniqueFd writer(fds[1]);
        char fill[4096] = {};
        // The pipe is nonblocking here, so the loop fills it until write fails with EAGAIN.
        // Clearing the flags afterwards makes the tested write block.
        while (write(writer.Get(), fill, sizeof(fill)) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(fcntl(writer.Get(), F_SETFL, 0), 0) << "the next write blocks";

        const std::string data = "interrupted line\n";
        std::atomic<pid_t> tid{0};
        std::atomic<ssize_t> result{-2};
        std::atomic<int> error{0};
        pthread_t thread{};
        std::thread blocked([&] {
            thread = pthread_self();
            tid = gettid();
            ssize_t put = c.write(writer.Get(), data);
            error = errno;
            result = put;
        });
        for (int i = 0; i < 3; ++i) {
            // Each round waits for the writer to sleep in the full pipe, signals it, then waits
            // until it sleeps again or returns. A result still at -2 shows that the EINTR was
            // retried.
            ASSERT_TRUE(testsupport::WaitFor([&] { return tid != 0 && ThreadState(tid) == 'S'; }))
                << "the writer waits in the full pipe";
            pthread_kill(thread, SIGUSR1);
            ASSERT_TRUE(testsupport::WaitFor([&] { return ThreadState(tid) == 'S' || result != -2; }));
            EXPECT_EQ(result, -2) << "returned with errno " << error << " after a signal";
        }
        std::string drained;
        char buffer[4096];
        // Reading makes room until the blocked write returns; the bound covers a pipe's worth of
        // filler plus the line.
        while (drained.size() < 65536 + data.size() && result == -2) {
            ssize_t got = ReadRetry(reader.Get(), buffer, sizeof(buffer));
            ASSERT_GT(got, 0);
            drained.append(buffer, static_cast<size_t>(got));
        }
        blocked.join();
        EXPECT_EQ(result, static_cast<ssize_t>(data.size()));
    }
}
