// The service manager's notification protocol as zedo speaks it, against a
// datagram socket the test binds where NOTIFY_SOCKET points: the fields of
// each call, the watchdog only when due and only for the process it was
// meant for, abstract sockets, and sends that never wait.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "host_control.h"
#include "service_notify.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::microseconds;

// The manager's end: a datagram socket bound to a path or an abstract name
// ('@' first, as NOTIFY_SOCKET writes it).
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            length += 1;
        }
        bound = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    }
    ~ManagerSocket()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool Bound() const { return bound; }

    // The next datagram; "" when none came within the limit.
    std::string Next(int limitMs = 10000)
    {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, limitMs) != 1) {
            return "";
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

private:
    int fd = -1;
    bool bound = false;
};

void SetOrUnset(const char* name, const char* value)
{
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

class ServiceNotifyTest : public ::testing::Test {
protected:
    void SetUp() override { SetEnvironment(socketPath.c_str(), nullptr, nullptr); }
    void TearDown() override { SetEnvironment(nullptr, nullptr, nullptr); }

    static void SetEnvironment(const char* socket, const char* watchdogUsec, const char* watchdogPid)
    {
        SetOrUnset("NOTIFY_SOCKET", socket);
        SetOrUnset("WATCHDOG_USEC", watchdogUsec);
        SetOrUnset("WATCHDOG_PID", watchdogPid);
    }

    testsupport::TempDir dir;
    std::string socketPath = dir.File("notify");
    ManagerSocket manager{socketPath};
};

TEST_F(ServiceNotifyTest, EachCallSendsItsFieldsOneLineEach)
{
    ASSERT_TRUE(manager.Bound());
    zedo::ServiceNotifier notifier;
    ASSERT_TRUE(notifier.Enabled());
    EXPECT_EQ(notifier.WatchdogUsec(), microseconds(0));

    notifier.Ready("following 2 files");
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=following 2 files");
    notifier.Status("following 2 files");  // what Ready said: not sent again
    notifier.Status("proxy down");
    EXPECT_EQ(manager.Next(), "STATUS=proxy down");
    notifier.Status("proxy down");
    notifier.Status("two\nlines\r\nREADY=1");  // stays one field
    EXPECT_EQ(manager.Next(), "STATUS=two lines  READY=1");
    notifier.Stopping();
    EXPECT_EQ(manager.Next(), "STOPPING=1");
}

TEST_F(ServiceNotifyTest, ReloadingCarriesTheMonotonicClock)
{
    ASSERT_TRUE(manager.Bound());
    zedo::ServiceNotifier notifier;
    auto monotonicUsec = [] {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_nsec / 1000;
    };
    unsigned long long before = monotonicUsec();
    notifier.Reloading();
    unsigned long long after = monotonicUsec();
    std::string message = manager.Next();
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    std::string digits = message.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << message;
    unsigned long long sent = std::stoull(digits);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    // The reload ends with READY=1, whose status is sent even if unchanged.
    notifier.Ready("running");
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=running");
}

TEST_F(ServiceNotifyTest, WatchdogPingsOnlyOnceHalfTheIntervalHasPassed)
{
    ASSERT_TRUE(manager.Bound());
    const auto interval = microseconds(400000);
    std::string pid = std::to_string(getpid());
    SetEnvironment(socketPath.c_str(), "400000", pid.c_str());
    auto start = std::chrono::steady_clock::now();
    zedo::ServiceNotifier notifier;
    ASSERT_EQ(notifier.WatchdogUsec(), interval);

    // Not due yet: the next datagram is the marker behind the tick (checked
    // only if the machine was quick enough for "not yet" to hold).
    notifier.WatchdogTick();
    bool early = std::chrono::steady_clock::now() - start < interval / 2;
    notifier.Status("marker 1");
    if (early) {
        EXPECT_EQ(manager.Next(), "STATUS=marker 1");
    } else {
        manager.Next();
    }

    // Due: ticking as a main loop does, the ping comes, and not before half
    // the interval.
    std::string got;
    while (got.empty()) {
        notifier.WatchdogTick();
        got = manager.Next(1);
        if (got == "STATUS=marker 1") {
            got.clear();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no ping";
    }
    auto pinged = std::chrono::steady_clock::now();
    EXPECT_EQ(got, "WATCHDOG=1");
    EXPECT_GE(pinged - start, interval / 2);

    // Right after a ping the next one is not due.
    notifier.WatchdogTick();
    bool stillEarly = std::chrono::steady_clock::now() - pinged < interval / 2;
    notifier.Status("marker 2");
    if (stillEarly) {
        EXPECT_EQ(manager.Next(), "STATUS=marker 2");
    }
}

TEST_F(ServiceNotifyTest, AbstractSocket)
{
    std::string name = "@zedo-notify-test-" + std::to_string(getpid()) + "-" + dir.Path().substr(dir.Path().rfind('-') + 1);
    ManagerSocket abstract(name);
    ASSERT_TRUE(abstract.Bound());
    SetEnvironment(name.c_str(), nullptr, nullptr);
    zedo::ServiceNotifier notifier;
    ASSERT_TRUE(notifier.Enabled());
    notifier.Ready("abstract");
    EXPECT_EQ(abstract.Next(), "READY=1\nSTATUS=abstract");
}

// Which environments enable the notifier and its watchdog.
TEST_F(ServiceNotifyTest, EnvironmentDecidesWhatIsOn)
{
    std::string self = std::to_string(getpid());
    std::string other = std::to_string(getppid());
    std::string longPath = "/" + std::string(200, 'x');
    struct Case {
        const char* socket;
        const char* watchdogUsec;
        const char* watchdogPid;
        bool enabled;
        long long watchdog;
    } cases[] = {
        {nullptr, "400000", self.c_str(), false, 0},  // no socket: nothing at all
        {"", "400000", nullptr, false, 0},
        {"relative/notify", nullptr, nullptr, false, 0},
        {"vsock:2:1234", nullptr, nullptr, false, 0},
        {"@", nullptr, nullptr, false, 0},
        {longPath.c_str(), nullptr, nullptr, false, 0},
        {socketPath.c_str(), "400000", nullptr, true, 400000},  // no WATCHDOG_PID: meant for us
        {socketPath.c_str(), "400000", self.c_str(), true, 400000},
        {socketPath.c_str(), "400000", other.c_str(), true, 0},  // another process's watchdog
        {socketPath.c_str(), "400000", "x1", true, 0},
        {socketPath.c_str(), "0", nullptr, true, 0},
        {socketPath.c_str(), "-5", nullptr, true, 0},
        {socketPath.c_str(), "12abc", nullptr, true, 0},
        {socketPath.c_str(), "99999999999999999999999", nullptr, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.socket ? c.socket : "(unset)") + " usec=" + (c.watchdogUsec ? c.watchdogUsec : "-") +
                     " pid=" + (c.watchdogPid ? c.watchdogPid : "-"));
        SetEnvironment(c.socket, c.watchdogUsec, c.watchdogPid);
        zedo::ServiceNotifier notifier;
        EXPECT_EQ(notifier.Enabled(), c.enabled);
        EXPECT_EQ(notifier.WatchdogUsec(), microseconds(c.watchdog));
    }
}

// Disabled, or with another process's watchdog, the calls send nothing: the
// socket sees only what an enabled notifier sends afterwards.
TEST_F(ServiceNotifyTest, SilentWhenNotAskedFor)
{
    ASSERT_TRUE(manager.Bound());
    SetEnvironment(nullptr, "2", nullptr);
    {
        zedo::ServiceNotifier disabled;
        disabled.Ready("no");
        disabled.Reloading();
        disabled.Status("no");
        disabled.WatchdogTick();
        disabled.Stopping();
    }
    std::string other = std::to_string(getppid());
    SetEnvironment(socketPath.c_str(), "2", other.c_str());  // 2 µs: always due, were it ours
    zedo::ServiceNotifier notMine;
    notMine.WatchdogTick();
    notMine.WatchdogTick();
    notMine.Status("marker");
    EXPECT_EQ(manager.Next(), "STATUS=marker");
}

// Its descriptor does not leak into children and never blocks the caller:
// a manager that reads nothing loses datagrams, and the loss is logged
// once, then its end once the manager reads again.
TEST_F(ServiceNotifyTest, SendsNeverWaitAndLossIsLoggedOnce)
{
    ASSERT_TRUE(manager.Bound());
    auto descriptors = [] {
        std::set<int> open;
        DIR* d = opendir("/proc/self/fd");
        while (struct dirent* entry = d != nullptr ? readdir(d) : nullptr) {
            if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(d)) {
                open.insert(atoi(entry->d_name));
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        return open;
    };
    std::set<int> before = descriptors();
    host::LogCapture log;
    zedo::ServiceNotifier notifier;
    int added = -1;
    for (int fd : descriptors()) {
        if (before.count(fd) == 0 && fcntl(fd, F_GETFD) >= 0) {
            added = fd;
        }
    }
    ASSERT_GE(added, 0);
    EXPECT_NE(fcntl(added, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(added, F_GETFL) & O_NONBLOCK, 0);

    constexpr int kSends = 500;  // far beyond a datagram queue's length
    for (int i = 0; i < kSends; ++i) {
        notifier.Status("status " + std::to_string(i));
    }
    const std::string lost = "service manager notification lost.[socket=" + socketPath +
                             ", reason=Resource temporarily unavailable]";
    EXPECT_EQ(log.Count(lost, 2), 1u);

    int received = 0;
    while (!manager.Next(0).empty()) {
        ++received;
    }
    ASSERT_GT(received, 0);
    ASSERT_LT(received, kSends);
    // The last status was lost, so it is sent again when asked for.
    notifier.Status("status " + std::to_string(kSends - 1));
    EXPECT_EQ(manager.Next(), "STATUS=status " + std::to_string(kSends - 1));
    EXPECT_EQ(log.Count("service manager notifications delivered again.[lost=" + std::to_string(kSends - received) +
                        "]", 1),
              1u);
}

}  // namespace
