// The agent's health: the JSON and text forms of a report, the parser the
// client uses, the Unix socket server (what it answers, the socket file it
// makes and replaces, who may ask) and `zedo health` run as a process
// against a server in this one.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_health.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using testsupport::Shell;
using testsupport::TempDir;

// Has no problems, so its state is "ok". The second source is unreadable and lags by 4990, its
// size 5000 less its offset 10. Queue fields run queued, published, dropped, spooled bytes; source
// fields run path, offset, size, lag, readable and an optional lost count.
zedo::HealthReport SampleReport()
{
    zedo::HealthReport r;
    r.brokerAddress = "127.0.0.1:32018";
    r.brokerUp = true;
    r.event = {12, 3400, 0, 0};
    r.syslog = {3, 12000, 2, 4096};
    r.sources = {{"/var/log/app.log", 1200, 1200, 0, true}, {"/var/log/auth.log", 10, 5000, 4990, false}};
    r.uptimeSeconds = 3725;
    return r;
}

// The same report with the broker down and two problems, which makes its state "degraded".
zedo::HealthReport DegradedReport()
{
    zedo::HealthReport r = SampleReport();
    r.brokerUp = false;
    r.problems = {"broker 127.0.0.1:32018 is down", "/var/log/auth.log cannot be read"};
    return r;
}

// Covers every field, including lost and the problems, so a round trip through JSON that dropped
// anything would fail here.
void ExpectSameReport(const zedo::HealthReport& a, const zedo::HealthReport& b)
{
    EXPECT_EQ(a.brokerAddress, b.brokerAddress);
    EXPECT_EQ(a.brokerUp, b.brokerUp);
    for (auto queues : {std::make_pair(&a.event, &b.event), std::make_pair(&a.syslog, &b.syslog)}) {
        EXPECT_EQ(queues.first->queued, queues.second->queued);
        EXPECT_EQ(queues.first->published, queues.second->published);
        EXPECT_EQ(queues.first->dropped, queues.second->dropped);
        EXPECT_EQ(queues.first->spooledBytes, queues.second->spooledBytes);
    }
    ASSERT_EQ(a.sources.size(), b.sources.size());
    for (size_t i = 0; i < a.sources.size(); ++i) {
        EXPECT_EQ(a.sources[i].path, b.sources[i].path);
        EXPECT_EQ(a.sources[i].offset, b.sources[i].offset);
        EXPECT_EQ(a.sources[i].size, b.sources[i].size);
        EXPECT_EQ(a.sources[i].lag, b.sources[i].lag);
        EXPECT_EQ(a.sources[i].readable, b.sources[i].readable);
        EXPECT_EQ(a.sources[i].lost, b.sources[i].lost);
    }
    EXPECT_EQ(a.problems, b.problems);
    EXPECT_EQ(a.uptimeSeconds, b.uptimeSeconds);
}

// EXPECT rather than ASSERT lets a helper that returns a value record a parse failure; the root
// then stays null, and the lookups that follow fail too.
Json::Value ParseJson(const std::string& text)
{
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << ": " << text;
    return root;
}

// Asks with a 5000 ms limit; a failure is recorded with the error, and whatever the answer holds
// is returned.
std::string Ask(const std::string& path)
{
    std::string answer;
    std::string error;
    EXPECT_TRUE(zedo::AskHealth(path, 5000, answer, error)) << error;
    return answer;
}

// A listener that is not a health server: it answers each connection with
// reply (none: closes at once), or with accept false never accepts at all.
class FakeAgent {
public:
    // strncpy copies at most sizeof - 1 bytes into a zeroed address, so sun_path stays terminated.
    // With acceptConnections false the socket still listens, so a client's connect succeeds
    // through the backlog but nothing ever answers.
    FakeAgent(const std::string& socketPath, std::string text, bool acceptConnections = true)
        : reply(std::move(text))
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
        EXPECT_EQ(listen(fd, 8), 0);
        if (acceptConnections) {
            thread = std::thread([this] {
                for (;;) {
                    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    // accept fails once the destructor shuts the socket down; the stopping check
                    // closes a connection accepted while the destructor was running.
                    if (connection < 0 || stopping) {
                        if (connection >= 0) {
                            close(connection);
                        }
                        return;
                    }
                    (void)!write(connection, reply.data(), reply.size());
                    close(connection);
                }
            });
        }
    }
    ~FakeAgent()
    {
        stopping = true;
        shutdown(fd, SHUT_RDWR);  // wakes accept
        if (thread.joinable()) {
            thread.join();
        }
        close(fd);
    }

private:
    std::string reply;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A socket file nobody listens on, as an agent that died leaves it.
void LeaveStaleSocket(const std::string& path)
{
    // bind makes the socket file, and closing without unlinking leaves it behind with nobody
    // listening, so a connect to it is refused. ASSERT here returns only from this helper.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    close(fd);
}

// Lists /proc/self/fd without the "." and ".." entries, then drops the descriptor that opendir
// itself held during the listing.
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.insert(atoi(entry->d_name));
        }
    }
    int own = dirfd(dir);
    closedir(dir);
    fds.erase(own);
    return fds;
}

// ---- forms ------------------------------------------------------------------

TEST(HealthJson, HoldsEveryMemberOnOneLine)
{
    zedo::HealthReport report = DegradedReport();
    // A quote and a newline in a path must come out escaped, so that the JSON stays on one line.
    report.sources[0].path = "/var/log/\"odd\"\nname";
    report.sources.push_back({"journal", 0, 0, 0, true, 39});
    // Extreme values check that 64-bit counts and a 2^40 uptime come back exactly.
    report.event.spooledBytes = UINT64_MAX;
    report.uptimeSeconds = 1LL << 40;
    std::string json = zedo::HealthJson(report);
    EXPECT_EQ(json.find('\n'), std::string::npos) << json;

    Json::Value root = ParseJson(json);
    EXPECT_EQ(root["state"].asString(), "degraded");
    EXPECT_EQ(root["broker"]["address"].asString(), "127.0.0.1:32018");
    EXPECT_FALSE(root["broker"]["up"].asBool());
    EXPECT_EQ(root["queues"]["event"]["queued"].asUInt64(), 12u);
    EXPECT_EQ(root["queues"]["event"]["published"].asUInt64(), 3400u);
    EXPECT_EQ(root["queues"]["event"]["spooledBytes"].asUInt64(), UINT64_MAX);
    EXPECT_EQ(root["queues"]["syslog"]["dropped"].asUInt64(), 2u);
    EXPECT_EQ(root["queues"]["syslog"]["spooledBytes"].asUInt64(), 4096u);
    ASSERT_EQ(root["sources"].size(), 3u);
    EXPECT_EQ(root["sources"][0]["path"].asString(), "/var/log/\"odd\"\nname");
    EXPECT_TRUE(root["sources"][0]["readable"].asBool());
    EXPECT_EQ(root["sources"][1]["offset"].asUInt64(), 10u);
    EXPECT_EQ(root["sources"][1]["size"].asUInt64(), 5000u);
    EXPECT_EQ(root["sources"][1]["lag"].asUInt64(), 4990u);
    EXPECT_FALSE(root["sources"][1]["readable"].asBool());
    EXPECT_EQ(root["sources"][1]["lost"].asUInt64(), 0u);
    EXPECT_EQ(root["sources"][2]["lost"].asUInt64(), 39u);
    ASSERT_EQ(root["problems"].size(), 2u);
    EXPECT_EQ(root["problems"][1].asString(), "/var/log/auth.log cannot be read");
    EXPECT_EQ(root["uptimeSeconds"].asInt64(), 1LL << 40);

    zedo::HealthReport parsed;
    // The trailing newline that the server appends to its answers must be accepted.
    ASSERT_TRUE(zedo::ParseHealthJson(json + "\n", parsed));
    ExpectSameReport(parsed, report);
}

TEST(HealthJson, NoProblemIsStateOk)
{
    // A default report still writes sources and problems as arrays, and with no problem its state
    // is "ok".
    zedo::HealthReport empty;
    Json::Value root = ParseJson(zedo::HealthJson(empty));
    EXPECT_EQ(root["state"].asString(), "ok");
    EXPECT_TRUE(root["sources"].isArray());
    EXPECT_TRUE(root["problems"].isArray());
    EXPECT_EQ(root["problems"].size(), 0u);
    EXPECT_EQ(ParseJson(zedo::HealthJson(SampleReport()))["state"].asString(), "ok");
}

TEST(HealthJson, ParserRefusesWhatIsNoReport)
{
    const std::string good = zedo::HealthJson(SampleReport());
    // Builds a variant of the good text by replacing its first occurrence of one piece; the EXPECT
    // flags a piece that is not found.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // The state must agree with the problems: "degraded" needs at least one problem, and "ok"
    // allows none.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "agent is fine\n"},
        {"an array", "[" + good + "]"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"trailing text", good + " x"},
        {"two objects", good + good},
        {"no state", replaced("\"state\":\"ok\",", "")},
        {"unknown state", replaced("\"state\":\"ok\"", "\"state\":\"fine\"")},
        {"degraded without a problem", replaced("\"state\":\"ok\"", "\"state\":\"degraded\"")},
        {"ok with a problem", replaced("\"problems\":[]", "\"problems\":[\"x\"]")},
        {"problem not a string", replaced("\"problems\":[]", "\"problems\":[1]")},
        {"negative count", replaced("\"queued\":12", "\"queued\":-12")},
        {"count as a string", replaced("\"queued\":12", "\"queued\":\"12\"")},
        {"no syslog queue", replaced("\"syslog\"", "\"sys\"")},
        {"broker up not a bool", replaced("\"up\":true", "\"up\":1")},
        {"source without lag", replaced("\"lag\":4990,", "")},
        {"lost as a string", replaced("\"lost\":0", "\"lost\":\"0\"")},
        {"uptime missing", replaced(",\"uptimeSeconds\":3725", "")},
    };
    for (const auto& c : cases) {
        zedo::HealthReport report;
        // A refused text must leave the output report untouched, which "kept" shows.
        report.brokerAddress = "kept";
        EXPECT_FALSE(zedo::ParseHealthJson(c.text, report)) << c.name << ": " << c.text;
        EXPECT_EQ(report.brokerAddress, "kept") << c.name;
    }
    // What a newer agent adds is ignored; "readable" and "lost" may be
    // missing (an older agent's answer).
    zedo::HealthReport report;
    // An unknown member is ignored. Without "readable" the source counts as readable, and without
    // "lost" its lost count is 0.
    EXPECT_TRUE(zedo::ParseHealthJson(replaced("\"state\"", "\"version\":2,\"state\""), report));
    ASSERT_TRUE(zedo::ParseHealthJson(replaced(",\"readable\":false", ""), report));
    EXPECT_TRUE(report.sources[1].readable);
    zedo::HealthReport older;
    ASSERT_TRUE(zedo::ParseHealthJson(replaced(",\"lost\":0", ""), older));
    EXPECT_EQ(older.sources[0].lost, 0u);
}

TEST(HealthText, AlignedLinesForAPerson)
{
    // Labels are padded to nine columns. Numbers are right-aligned within each column across the
    // two queues and across the sources, so queued 3 is padded to the width of 12, and 10 to the
    // width of 1200. 3725 s is 3600 + 120 + 5, which gives 1h 2m 5s.
    EXPECT_EQ(zedo::HealthText(DegradedReport()),
              "state    degraded\n"
              "broker   127.0.0.1:32018 down\n"
              "uptime   1h 2m 5s\n"
              "event    queued 12  published  3400  dropped 0  spooled    0 bytes\n"
              "syslog   queued  3  published 12000  dropped 2  spooled 4096 bytes\n"
              "source   /var/log/app.log   offset 1200  size 1200  lag    0\n"
              "source   /var/log/auth.log  offset   10  size 5000  lag 4990  unreadable\n"
              "problem  broker 127.0.0.1:32018 is down\n"
              "problem  /var/log/auth.log cannot be read\n");

    zedo::HealthReport bare;
    // 90061 s is 86400 + 3600 + 60 + 1, so the text reads 1d 1h 1m 1s. An empty broker address
    // shows as "(none)" and no sources as "sources  none".
    bare.uptimeSeconds = 90061;
    // A newline and an escape character in a problem are written as \n and \x1b, so a problem text
    // cannot add lines or send terminal codes.
    bare.problems = {"line\nforged\x1b[2J"};
    EXPECT_EQ(zedo::HealthText(bare),
              "state    degraded\n"
              "broker   (none) down\n"
              "uptime   1d 1h 1m 1s\n"
              "event    queued 0  published 0  dropped 0  spooled 0 bytes\n"
              "syslog   queued 0  published 0  dropped 0  spooled 0 bytes\n"
              "sources  none\n"
              "problem  line\\nforged\\x1b[2J\n");

    zedo::HealthReport journal = SampleReport();
    journal.sources = {{"journal", 0, 0, 0, true, 39}};
    const std::string text = zedo::HealthText(journal);
    // "lost 39" appears for this source, while the sources above, with lost 0, show no such
    // column.
    EXPECT_NE(text.find("source   journal  offset 0  size 0  lag 0  lost 39\n"), std::string::npos) << text;
}

// Groups are read only from a line that begins with "Groups:". Each id must fit in 32 bits, so
// 4294967295 is taken and 4294967296 refused. An empty list is valid, but a negative or
// non-numeric id is not.
TEST(ParseStatusGroups, ReadsTheGroupsLine)
{
    const struct {
        const char* text;
        bool ok;
        std::vector<gid_t> groups;
    } cases[] = {
        {"Name:\tx\nUid:\t1\t1\t1\t1\nGroups:\t4 24 27 4294967295 \nNgid:\t0\n", true, {4, 24, 27, 4294967295u}},
        {"Groups:\t100\n", true, {100}},
        {"Name:\tx\nGroups:\t\nNgid:\t0\n", true, {}},
        {"Name:\tx\nGid:\t1\t1\t1\t1\n", false, {}},
        {"Name:\tGroups: 4\n", false, {}},
        {"Groups:\t4 x\n", false, {}},
        {"Groups:\t-4\n", false, {}},
        {"Groups:\t4294967296\n", false, {}},
    };
    for (const auto& c : cases) {
        // The preset 999 shows that a successful parse replaces the vector rather than adding to
        // it.
        std::vector<gid_t> groups = {999};
        EXPECT_EQ(zedo::ParseStatusGroups(c.text, groups), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(groups, c.groups) << c.text;
        }
    }
}

// ---- server -----------------------------------------------------------------

TEST(HealthServer, AnswersTheLastPublishedReport)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    EXPECT_EQ(server.Path(), path);

    zedo::HealthReport report;
    // Until the first Publish, the answer is a report whose only problem is
    // HEALTH_NOT_YET_REPORTED. After it, each answer is the last published report's JSON plus a
    // newline, the same on every ask.
    ASSERT_TRUE(zedo::ParseHealthJson(Ask(path), report));
    EXPECT_EQ(report.problems, std::vector<std::string>{zedo::HEALTH_NOT_YET_REPORTED});

    server.Publish(SampleReport());
    EXPECT_EQ(Ask(path), zedo::HealthJson(SampleReport()) + "\n");
    EXPECT_EQ(Ask(path), zedo::HealthJson(SampleReport()) + "\n");
    server.Publish(DegradedReport());
    EXPECT_EQ(Ask(path), zedo::HealthJson(DegradedReport()) + "\n");
}

TEST(HealthServer, PublishWhileAnswering)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    std::atomic<bool> done{false};
    // Publishes nonstop while the loop below asks 200 times; every answer must still parse as one
    // whole report.
    std::thread publisher([&] {
        zedo::HealthReport report = SampleReport();
        while (!done) {
            ++report.uptimeSeconds;
            server.Publish(report);
        }
    });
    for (int i = 0; i < 200; ++i) {
        zedo::HealthReport report;
        ASSERT_TRUE(zedo::ParseHealthJson(Ask(path), report));
    }
    done = true;
    publisher.join();
}

TEST(HealthServer, ASlowReaderDoesNotStallOthers)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    // An answer larger than a socket's buffer, to a reader that never reads.
    zedo::HealthReport big = SampleReport();
    // 3000 sources with 60-character paths make an answer far larger than the socket buffer. The
    // poll below waits until the first bytes arrive, which shows that the server has begun writing
    // to the client that never reads.
    big.sources.assign(3000, {std::string(60, 'p'), 1, 2, 3, true});
    server.Publish(big);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    struct pollfd answering = {stalled, POLLIN, 0};
    ASSERT_EQ(poll(&answering, 1, 5000), 1) << "the server never began to answer";

    // While the server waits for the stalled reader, Publish goes on, and
    // the next asker gets its answer once the server gave up on the first.
    server.Publish(SampleReport());
    EXPECT_EQ(Ask(path), zedo::HealthJson(SampleReport()) + "\n");
    std::string cut;
    char block[65536];
    ssize_t n;
    // The stalled client then reads a cut-short answer and then end of file (n is 0), so the
    // server closed that connection instead of finishing it.
    while ((n = read(stalled, block, sizeof(block))) > 0) {
        cut.append(block, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0);
    EXPECT_LT(cut.size(), zedo::HealthJson(big).size());
    close(stalled);
}

TEST(HealthServer, SocketFileModeDirectoryAndCloseOnExec)
{
    TempDir dir;
    const std::string path = dir.File("run/status.sock");
    std::set<int> before = OpenDescriptors();
    mode_t umaskBefore = umask(0);  // the widest umask: the modes must still hold
    zedo::HealthServer server;
    std::string error;
    bool opened = server.Open(path, error);
    umask(umaskBefore);
    ASSERT_TRUE(opened) << error;

    struct stat st;
    // Although the umask was 0, the directory that Open created is 0750 and the socket 0660.
    ASSERT_EQ(lstat(dir.File("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // Each descriptor that Open added must be close-on-exec, so that a program this process execs
    // does not inherit it.
    for (int fd : OpenDescriptors()) {
        if (before.count(fd) == 0) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        }
    }

    server.Close();
    // Close removes the socket file it made.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file outlived Close";
    // An existing directory is used as it stands.
    ASSERT_EQ(chmod(dir.File("run").c_str(), 0755), 0);
    zedo::HealthServer again;
    ASSERT_TRUE(again.Open(path, error)) << error;
    ASSERT_EQ(lstat(dir.File("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(HealthServer, ReplacesAStaleSocketOnly)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    // A socket file with nobody listening is replaced. A second Open on a live socket is refused
    // with a message, and the first server still answers.
    LeaveStaleSocket(path);
    zedo::HealthServer first;
    std::string error;
    ASSERT_TRUE(first.Open(path, error)) << error;
    first.Publish(SampleReport());

    zedo::HealthServer second;
    EXPECT_FALSE(second.Open(path, error));
    EXPECT_EQ(error, path + ": another agent answers there");
    EXPECT_EQ(Ask(path), zedo::HealthJson(SampleReport()) + "\n") << "the live agent lost its socket";

    // A regular file at the path is refused and left with its content.
    const std::string regular = dir.Write("file.sock", "data");
    EXPECT_FALSE(second.Open(regular, error));
    EXPECT_EQ(error, regular + ": exists and is not a socket");
    EXPECT_EQ(testsupport::ReadAll(regular), "data");

    // Open makes a missing last directory, as "run" above, but two missing levels fail.
    EXPECT_FALSE(second.Open(dir.File("missing/deeper/status.sock"), error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // 120 characters of name plus the directory exceed sun_path's room, so Open refuses the path.
    EXPECT_FALSE(second.Open(dir.File(std::string(120, 'x')), error));
    EXPECT_NE(error.find("socket path longer than"), std::string::npos) << error;
}

TEST(HealthServer, CloseLeavesAFileThatReplacedItsSocket)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    // The socket file is swapped for a regular file; Close must leave that file as it is.
    ASSERT_EQ(unlink(path.c_str()), 0);
    dir.Write("status.sock", "someone else's");
    server.Close();
    EXPECT_EQ(testsupport::ReadAll(path), "someone else's");
}

// A child process that takes the given user and groups, connects and says
// by its exit status what it got: 0 an answer, 1 a close without data,
// 2 no connection, 3 the identity could not be taken.
int AskAs(const std::string& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    pid_t child = fork();
    if (child == 0) {
        // Groups are set first, then the gid, then the uid, because once it has given up root the
        // child could no longer change them. _exit keeps the child from running the parent's exit
        // handlers.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(3);
        }
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(2);
        }
        char byte;
        _exit(read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HealthServer, AnswersOnlyRootTheAgentsUserAndTheSocketsGroup)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to ask as other users";
    }
    TempDir dir;
    // 0711 lets other users reach the socket by its path without being able to list the directory.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    server.Publish(SampleReport());
    const gid_t group = 4242;
    // Gives the socket group 4242; uid -1 leaves the owner unchanged.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);

    const uid_t nobody = 65534;
    // The socket file's mode already keeps others out.
    EXPECT_EQ(AskAs(path, nobody, nobody, {}), 2);

    // Opened to everyone, the server itself decides.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Captures stderr to check the refusal log line below.
    testing::internal::CaptureStderr();
    const struct {
        const char* who;
        gid_t gid;
        std::vector<gid_t> groups;
        int expected;
    } cases[] = {
        {"nobody", nobody, {}, 1},
        {"nobody again", nobody, {100, 200}, 1},
        {"the socket's group as primary group", group, {}, 0},
        {"the socket's group as supplementary group", nobody, {7, group}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskAs(path, nobody, c.gid, c.groups), c.expected) << c.who;
    }
    EXPECT_EQ(AskAs(path, 0, nobody, {}), 0) << "root";
    std::string logged = testing::internal::GetCapturedStderr();
    // Only the two asks without the socket's group count as refused, yet the log holds a single
    // line for uid 65534.
    EXPECT_EQ(server.Refused(), 2u);
    // Once for the user, however often it asked.
    EXPECT_THAT(logged, testing::MatchesRegex("zedo agent: " + path +
                                              ": refused uid 65534 \\(pid [0-9]+\\): only root, uid 0 and group "
                                              "4242 may ask \\(said once per uid\\)\n"));
}

TEST(AskHealth, ReasonsWhenNoAgentAnswers)
{
    TempDir dir;
    std::string answer;
    std::string error;
    // Each way of getting no answer has its own reason: a missing file gives the errno text, and a
    // stale socket a refused connection.
    EXPECT_FALSE(zedo::AskHealth(dir.File("none.sock"), 5000, answer, error));
    EXPECT_EQ(error, "no agent answers: No such file or directory");

    LeaveStaleSocket(dir.File("stale.sock"));
    EXPECT_FALSE(zedo::AskHealth(dir.File("stale.sock"), 5000, answer, error));
    EXPECT_EQ(error, "no agent answers: Connection refused");

    FakeAgent hung(dir.File("hung.sock"), "", false);
    // The hung listener accepts the connection into its backlog but never answers, so AskHealth
    // gives up at its 200 ms limit.
    EXPECT_FALSE(zedo::AskHealth(dir.File("hung.sock"), 200, answer, error));
    EXPECT_EQ(error, "no answer within 200 ms");

    FakeAgent mute(dir.File("mute.sock"), "");
    // The mute listener accepts and closes at once, which is what a refused user sees.
    EXPECT_FALSE(zedo::AskHealth(dir.File("mute.sock"), 5000, answer, error));
    EXPECT_EQ(error, "the agent closed the connection without an answer (this user may not ask)");
}

// ---- zedo health ----------------------------------------------------------------

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the built zedo binary through the shell, with its output and errors going to files in dir
// that each run overwrites. The arguments are pasted in as they stand.
Outcome Zedo(const TempDir& dir, const std::string& arguments)
{
    const std::string out = dir.File("out");
    const std::string err = dir.File("err");
    int status = Shell(std::string(ZEDO_BUILD_DIR) + "/bin/zedo health " + arguments + " >" + out + " 2>" + err);
    return {status, testsupport::ReadAll(out), testsupport::ReadAll(err)};
}

TEST(ZedoHealth, ExitStatusFollowsTheAnswer)
{
    TempDir dir;
    const std::string path = dir.File("status.sock");
    zedo::HealthServer server;
    std::string error;
    ASSERT_TRUE(server.Open(path, error)) << error;
    // Valid JSON but not a whole report, so zedo reports "the answer is not a health report" and
    // exits 2.
    FakeAgent garbled(dir.File("garbled.sock"), "{\"state\":\"ok\"}\n");
    FakeAgent mute(dir.File("mute.sock"), "");
    LeaveStaleSocket(dir.File("stale.sock"));
    // The settings file names the server's socket for --config; a --socket that follows overrides
    // it, as the none.sock case shows.
    dir.Write("settings.ini", "[agent]\nstatussocket = " + path + "\n");

    const zedo::HealthReport sample = SampleReport();
    const zedo::HealthReport degradedReport = DegradedReport();
    const std::string ok = zedo::HealthJson(sample) + "\n";
    const std::string degraded = zedo::HealthJson(degradedReport) + "\n";
    // Exit status 0 means an ok report and 1 a degraded report or none yet. Status 2 means no
    // report was got, through no answer, a bad answer or bad arguments. Cases run in order, and
    // the first runs before anything is published.
    const struct {
        const zedo::HealthReport* report;  // published before the run; null: none
        std::string arguments;
        int status;
        std::string out;  // exact; "text": the text form of report; "*": anything
        std::string err;  // exact; "*": anything
    } cases[] = {
        // Before the agent's first report.
        {nullptr, "--socket " + path, 1, "*", ""},
        {&sample, "--socket " + path, 0, "text", ""},
        {&sample, "--socket=" + path + " --json", 0, ok, ""},
        {&degradedReport, "--socket " + path, 1, "text", ""},
        {&degradedReport, "--json --socket " + path, 1, degraded, ""},
        {&sample, "--set statussocket=" + path + " --json", 0, ok, ""},
        {&sample, "--config " + dir.File("settings.ini") + " --json", 0, ok, ""},
        {&sample, "--config " + dir.File("settings.ini") + " --socket " + dir.File("none.sock"), 2, "",
         "zedo health: " + dir.File("none.sock") + ": no agent answers: No such file or directory\n"},
        {nullptr, "--socket " + dir.File("stale.sock"), 2, "",
         "zedo health: " + dir.File("stale.sock") + ": no agent answers: Connection refused\n"},
        {nullptr, "--socket " + dir.File("mute.sock"), 2, "",
         "zedo health: " + dir.File("mute.sock") +
             ": the agent closed the connection without an answer (this user may not ask)\n"},
        {nullptr, "--socket " + dir.File("garbled.sock") + " --json", 2, "",
         "zedo health: " + dir.File("garbled.sock") + ": the answer is not a health report\n"},
        {nullptr, "--socket ''", 2, "", "*"},
        {nullptr, "extra", 2, "", "*"},
        {nullptr, "--bogus", 2, "", "*"},
    };
    for (const auto& c : cases) {
        // A null report publishes nothing, and the server keeps answering with what was published
        // before.
        if (c.report != nullptr) {
            server.Publish(*c.report);
        }
        Outcome run = Zedo(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        if (c.out == "text") {
            // Only cases with a report use "text", so *c.report is never null here.
            EXPECT_EQ(run.out, zedo::HealthText(*c.report)) << c.arguments;
        } else if (c.out != "*") {
            EXPECT_EQ(run.out, c.out) << c.arguments;
        }
        if (c.err != "*") {
            EXPECT_EQ(run.err, c.err) << c.arguments;
        }
    }
}

TEST(ZedoHealth, DefaultSocketAndHelp)
{
    TempDir dir;
    Outcome help = Zedo(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: zedo health [--socket PATH] [--json]"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    struct stat st;
    // Runs only when nothing exists at the default path, since an agent answering there would
    // change the outcome.
    if (stat(zedo::DEFAULT_STATUS_SOCKET, &st) != 0) {
        Outcome none = Zedo(dir, "");
        EXPECT_EQ(none.status, 2);
        EXPECT_EQ(none.err, "zedo health: /run/zedo/status.sock: no agent answers: No such file or directory\n");
    }
}

}  // namespace
