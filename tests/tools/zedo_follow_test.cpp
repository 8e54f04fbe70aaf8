// `zedo tail` and `zedo watch` run as processes: their output contracts, their
// exit on SIGINT and SIGTERM, and a bounded soak of `zedo tail` against a fast
// writer that rotates its log in every way the follower must survive.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/logsource/follow_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Shell;

// ZEDO_BIN runs the tests against another build of zedo (by hand).
std::string Zedo()
{
    const char* other = getenv("ZEDO_BIN");
    return other != nullptr && *other != '\0' ? other : std::string(ZEDO_BUILD_DIR) + "/bin/zedo";
}

std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A child process whose standard output is collected line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        readFd = out[0];
        reader = std::thread([this] { ReadAll(); });
    }
    ~Child()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            Wait();
        }
        if (reader.joinable()) {
            reader.join();
        }
        if (readFd != -1) {
            close(readFd);
        }
    }

    // Sends the signal and returns the exit status (-1 unless it exited).
    int Stop(int signal)
    {
        kill(pid, signal);
        return Wait();
    }
    // As Stop, but gives the child only the time given; one still running
    // then is killed and counts as -2.
    int StopWithin(int signal, std::chrono::milliseconds limit)
    {
        kill(pid, signal);
        auto deadline = Clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                Wait();
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Runs poke every 20 ms until some line satisfies want (or times out).
    bool WaitFor(const std::function<bool(const std::string&)>& want, const std::function<void()>& poke = [] {},
                 std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        auto deadline = Clock::now() + timeout;
        for (size_t checked = 0;;) {
            poke();
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(20));
            for (; checked < lines.size(); ++checked) {
                if (want(lines[checked])) {
                    return true;
                }
            }
            if (Clock::now() > deadline) {
                return false;
            }
        }
    }

private:
    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void ReadAll()
    {
        std::string partial;
        char chunk[65536];
        ssize_t got;
        while ((got = read(readFd, chunk, sizeof(chunk))) > 0) {
            partial.append(chunk, static_cast<size_t>(got));
            size_t start = 0;
            size_t nl;
            std::lock_guard<std::mutex> lock(mutex);
            while ((nl = partial.find('\n', start)) != std::string::npos) {
                lines.push_back(partial.substr(start, nl - start));
                start = nl + 1;
            }
            partial.erase(0, start);
            changed.notify_all();
        }
    }

    pid_t pid = -1;
    bool reaped = false;
    int readFd = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

void Append(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

TEST(ZedoTail, PrintsNewLinesUntilInterrupted)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("a b;$x.log", "before\n");
    Child tail({Zedo(), "tail", "--interval", "20", path});
    int ready = 0;
    ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return StartsWith(l, "ready"); },
                             [&] { Append(path, "ready " + std::to_string(ready++) + "\n"); }));
    Append(path, "one\ntw");
    Append(path, "o\n");
    ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return l == "two"; }));
    EXPECT_EQ(tail.Stop(SIGINT), 0);
    std::vector<std::string> lines = tail.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "one");
    EXPECT_EQ(lines.back(), "two");
    for (const std::string& l : lines) {
        EXPECT_NE(l, "before");
    }
}

// With an interval of an hour only the inotify wake brings lines out. A
// burst of writes (many changes, one wake) must leave the loop wakeable:
// the single line after each burst comes out too. One file and several.
TEST(ZedoTail, EveryChangeAfterABurstWakesTheLoop)
{
    constexpr int BURST = 50;
    for (int files : {1, 3}) {
        SCOPED_TRACE(std::to_string(files) + " file(s)");
        testsupport::TempDir dir;
        std::vector<std::string> args = {Zedo(), "tail", "--interval", "3600000"};
        for (int i = 0; i < files; ++i) {
            args.push_back(dir.Write("f" + std::to_string(i) + ".log", ""));
        }
        const std::vector<std::string> paths(args.begin() + 4, args.end());
        Child tail(args);
        int ready = 0;
        ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return l.find("ready") != std::string::npos; },
                                 [&] { Append(paths[0], "ready " + std::to_string(ready++) + "\n"); }));
        for (int round = 0; round < 20; ++round) {
            const std::string tag = " " + std::to_string(round) + " ";
            for (int k = 0; k < BURST; ++k) {
                Append(paths[static_cast<size_t>(k % files)], "burst" + tag + std::to_string(k) + "\n");
            }
            int seen = 0;
            ASSERT_TRUE(tail.WaitFor(
                [&](const std::string& l) { return l.find("burst" + tag) != std::string::npos && ++seen == BURST; }))
                << "round " << round << ": " << seen << " of " << BURST << " lines of the burst";
            Append(paths.back(), "single" + tag + "\n");
            ASSERT_TRUE(tail.WaitFor([&](const std::string& l) { return l.find("single" + tag) != std::string::npos; }))
                << "round " << round << ": the line after the burst never came";
        }
        EXPECT_EQ(tail.Stop(SIGTERM), 0);
    }
}

// Whatever another user puts at the followed path or at its rotated copy,
// zedo tail keeps polling and ends within a second of SIGINT or SIGTERM.
TEST(ZedoTail, EndsOnSignalWhateverThePathBecomes)
{
    struct Case {
        const char* what;
        const char* replace;  // shell commands run in the log's directory
        int signal;
    } cases[] = {
        {"FIFO as the log", "mv a.log a.away && mkfifo a.log", SIGTERM},
        {"FIFO as the rotated copy", "mv a.log a.log.1.away && mkfifo a.log.1 && echo new >> a.log", SIGINT},
        {"directory as the log", "mv a.log a.away && mkdir a.log", SIGTERM},
        {"socket as the log", "mv a.log a.away && python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"a.log\")'",
         SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string path = dir.Write("a.log", "");
        Child tail({Zedo(), "tail", "--interval", "20", path});
        int ready = 0;
        ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return StartsWith(l, "ready"); },
                                 [&] { Append(path, "ready " + std::to_string(ready++) + "\n"); }));
        ASSERT_EQ(Shell("cd " + Quote(dir.Path()) + " && " + c.replace), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several polls
        EXPECT_EQ(tail.StopWithin(c.signal, std::chrono::milliseconds(1000)), 0);
    }
}

TEST(ZedoTail, RefusesBadArguments)
{
    testsupport::TempDir dir;
    std::string file = dir.Write("f.log", "");
    const char* cases[] = {"--interval 0 ", "--interval x ", "--bogus "};
    for (const char* options : cases) {
        EXPECT_EQ(Shell(Quote(Zedo()) + " tail " + options + Quote(file) + " 2>/dev/null"), 2) << options;
    }
    EXPECT_EQ(Shell(Quote(Zedo()) + " tail " + Quote(dir.File("missing")) + " 2>/dev/null"), 2);
    EXPECT_EQ(Shell(Quote(Zedo()) + " tail 2>/dev/null"), 2);
}

TEST(ZedoWatch, PrintsOneLinePerEventUntilTerminated)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("watched file", "");
    std::string later = dir.File("later");
    Child watch({Zedo(), "watch", "--mask", "MODIFY,DELETE_SELF", path, later});
    ASSERT_TRUE(watch.WaitFor([](const std::string& l) { return l.find("\tMODIFY\t") != std::string::npos; },
                              [&] { Append(path, "x\n"); }));
    std::string first = watch.Lines().front();
    size_t tab = first.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string id = first.substr(0, tab);
    EXPECT_GT(std::stoi(id), 0);
    EXPECT_EQ(first, id + "\t" + path + "\tMODIFY\t");

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_TRUE(watch.WaitFor([&](const std::string& l) { return l == id + "\t" + path + "\tDELETE_SELF\t"; }));
    EXPECT_TRUE(watch.WaitFor([&](const std::string& l) { return l.find("\t" + later + "\tMODIFY\t") != std::string::npos; },
                              [&] { Append(later, "y\n"); }));
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

TEST(ZedoWatch, EndsOnSignalWhenTheWatchedFileBecomesAFifo)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("w.log", "");
    Child watch({Zedo(), "watch", "--mask", "MODIFY", path});
    ASSERT_TRUE(watch.WaitFor([](const std::string& l) { return l.find("\tMODIFY\t") != std::string::npos; },
                              [&] { Append(path, "x\n"); }));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a cycle sees the FIFO
    EXPECT_EQ(watch.StopWithin(SIGTERM, std::chrono::milliseconds(1000)), 0);
}

TEST(ZedoWatch, RefusesBadArguments)
{
    const char* cases[] = {"--mask BOGUS /tmp", "--mask MODIFY,,ATTRIB /tmp", "--limit-percent 101 /tmp",
                           "--limit-percent -1 /tmp", ""};
    for (const char* args : cases) {
        EXPECT_EQ(Shell(Quote(Zedo()) + " watch " + args + " 2>/dev/null"), 2) << args;
    }
}

// The soak: a writer appends numbered lines at a few thousand per second and
// rotates the log by rename, by rename then gzip of the copy, and by rename
// followed by a burst that makes the new file outgrow the old position before
// the next poll. Every numbered line must come out once, in order.
// A file is rotated only after the follower has shown its first line: see
// the note at the rotation.
TEST(ZedoTailSoak, EveryLineOnceInOrderAcrossRotations)
{
    testsupport::TempDir dir;
    std::string path = dir.Write("soak app.log", "");
    Child tail({Zedo(), "tail", "--interval", "50", path});
    int ready = 0;
    ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return StartsWith(l, "ready"); },
                             [&] { Append(path, "ready " + std::to_string(ready++) + "\n"); }));

    constexpr auto SOAK_DURATION = std::chrono::milliseconds(3000);
    constexpr int LINES_PER_BATCH = 30;  // every 10 ms: about 3000 lines/s
    int next = 0;
    auto batch = [&next](int count) {
        std::string bytes;
        char line[32];
        for (int i = 0; i < count; ++i) {
            snprintf(line, sizeof(line), "n %08d\n", next++);
            bytes += line;
        }
        return bytes;
    };
    // The numbers each file held at the path, for a failure report.
    struct FileSpan {
        int first;
        int batches;
        const char* rotatedBy;
    };
    std::vector<FileSpan> files{{0, 0, ""}};
    auto start = Clock::now();
    auto lastRotation = start;
    int rotations = 0;
    while (Clock::now() - start < SOAK_DURATION) {
        Append(path, batch(LINES_PER_BATCH));
        ++files.back().batches;
        if (Clock::now() - lastRotation > std::chrono::milliseconds(300)) {
            // No follower can return a file it never saw at the path: a writer
            // that stalls right after a rotation would otherwise append one
            // batch to the new file and rotate it at once, over the previous
            // copy, before any poll (tail -F loses that batch too). So a file
            // is rotated only once its first line is out.
            char first[32];
            snprintf(first, sizeof(first), "n %08d", files.back().first);
            ASSERT_TRUE(tail.WaitFor([&first](const std::string& l) { return l == first; }));
            lastRotation = Clock::now();
            files.back().rotatedBy = rotations % 3 == 0 ? "rename" : rotations % 3 == 1 ? "rename+gzip" : "rename+burst";
            files.push_back({next, 0, ""});
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            switch (rotations++ % 3) {
            case 0:
                break;
            case 1:
                ASSERT_EQ(Shell("gzip -f " + Quote(path + ".1")), 0);
                break;
            case 2:
                Append(path, batch(4000));  // larger than the old file at once
                ++files.back().batches;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Append(path, "end\n");
    ASSERT_TRUE(tail.WaitFor([](const std::string& l) { return l == "end"; }));
    EXPECT_EQ(tail.Stop(SIGTERM), 0);

    std::vector<std::string> lines = tail.Lines();
    auto fileOf = [&files](int number) {
        size_t i = files.size();
        while (i > 0 && files[i - 1].first > number) {
            --i;
        }
        const FileSpan& f = files[i - 1];
        return "file " + std::to_string(i) + " of " + std::to_string(files.size()) + " (lines from " +
               std::to_string(f.first) + ", " + std::to_string(f.batches) + " appends, then " + f.rotatedBy + ")";
    };
    int expected = 0;
    for (const std::string& l : lines) {
        if (StartsWith(l, "ready") || l == "end") {
            continue;
        }
        char want[32];
        snprintf(want, sizeof(want), "n %08d", expected);
        ASSERT_EQ(l, want) << "after " << expected << " lines in order; the first line missing was in "
                           << fileOf(expected);
        ++expected;
    }
    EXPECT_EQ(expected, next);
    EXPECT_GE(rotations, 6);
}

// zedo tail --state killed with SIGKILL again and again while a writer
// appends numbered lines and rotates the log (rename, rename and gzip), also
// while the follower is down. Every line comes out at least once and in
// order; a restarted run begins exactly at the place saved last, so what
// comes again is only what the killed run printed after its last save.
class ZedoTailStateKill {
public:
    static constexpr size_t LINE_WIDTH = 11;  // "n %08d\n"

    explicit ZedoTailStateKill(const testsupport::TempDir& dir)
        : path(dir.File("app.log")), state(dir.File("tail.state")), rng(20261213)
    {
        Append(path, "");
    }

    std::unique_ptr<Child> Start()
    {
        return std::make_unique<Child>(std::vector<std::string>{Zedo(), "tail", "--interval", "20", "--state", state,
                                                                path});
    }
    void Batch(int count)
    {
        std::string bytes;
        char line[32];
        for (int i = 0; i < count; ++i) {
            snprintf(line, sizeof(line), "n %08d\n", next++);
            bytes += line;
        }
        Append(path, bytes);
    }
    // The line the saved place points at, or -1 when it cannot be told.
    long SavedLine(bool* inCurrentFile = nullptr) const
    {
        FollowPosition place;
        std::string reason;
        if (!ParseFollowState(testsupport::ReadAll(state), "", place, reason) || place.head.size() < LINE_WIDTH) {
            return -1;
        }
        long first = strtol(place.head.c_str() + 2, nullptr, 10);
        if (inCurrentFile != nullptr) {
            *inCurrentFile = !place.rotating && first == currentFirst;
        }
        return first + static_cast<long>((place.rotating ? place.rotatedOffset : place.offset) / LINE_WIDTH);
    }
    // A rotation, once the saved place is in the current file: the follower
    // keeps one rotation's rest, whether it runs or not. While it is down
    // the place cannot move: the rotation is skipped when it is elsewhere.
    void Rotate(bool gzip, bool running)
    {
        if (running && next == currentFirst) {
            Batch(1);  // a place in an empty file says nothing about it
        }
        auto deadline = Clock::now() + std::chrono::seconds(running ? 20 : 0);
        bool inCurrent = false;
        while ((SavedLine(&inCurrent) < 0 || !inCurrent) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!running && !inCurrent) {
            return;
        }
        ASSERT_TRUE(inCurrent) << "the place never reached the current file";
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        if (gzip) {
            ASSERT_EQ(Shell("gzip -f " + Quote(path + ".1")), 0);
        }
        currentFirst = next;
        Append(path, "");
        ++rotations;
    }
    unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

    std::string path;
    std::string state;
    std::mt19937 rng;
    int next = 0;
    long currentFirst = 0;
    int rotations = 0;
};

TEST(ZedoTailState, EveryLineAtLeastOnceInOrderAcrossKillNine)
{
    testsupport::TempDir dir;
    ZedoTailStateKill run(dir);
    std::vector<std::vector<int>> outputs;  // the numbers each run printed
    std::vector<long> resumedAt;            // the saved line each restart must begin at
    auto numbers = [](const std::vector<std::string>& lines) {
        std::vector<int> got;
        for (const std::string& l : lines) {
            if (StartsWith(l, "n ")) {
                got.push_back(atoi(l.c_str() + 2));
            }
        }
        return got;
    };

    std::unique_ptr<Child> tail = run.Start();
    // The first run starts at the end of the log: it is ready once it saved.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (run.SavedLine() < 0 && testsupport::ReadAll(run.state).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(testsupport::ReadAll(run.state).empty());
    resumedAt.push_back(0);
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        for (unsigned step = 3 + run.Pick(12); step > 0; --step) {
            run.Batch(1 + static_cast<int>(run.Pick(40)));
            if (run.Pick(8) == 0) {
                run.Rotate(run.Pick(2) == 0, true);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(run.Pick(30)));
        }
        tail->Stop(SIGKILL);
        outputs.push_back(numbers(tail->Lines()));
        resumedAt.push_back(run.SavedLine());
        // While it is down: more lines, perhaps a rotation.
        run.Batch(static_cast<int>(run.Pick(30)));
        if (run.Pick(3) == 0) {
            run.Rotate(run.Pick(2) == 0, false);
            run.Batch(1 + static_cast<int>(run.Pick(30)));
        }
        tail = run.Start();
    }
    run.Batch(5);
    char last[32];
    snprintf(last, sizeof(last), "n %08d", run.next - 1);
    ASSERT_TRUE(tail->WaitFor([&last](const std::string& l) { return l == last; }));
    EXPECT_EQ(tail->Stop(SIGTERM), 0);
    outputs.push_back(numbers(tail->Lines()));
    // After SIGTERM the place is exact: nothing comes again.
    EXPECT_EQ(run.SavedLine(), run.next);

    std::vector<bool> seen(static_cast<size_t>(run.next), false);
    for (size_t r = 0; r < outputs.size(); ++r) {
        const std::vector<int>& out = outputs[r];
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(out[i] >= 0 && out[i] < run.next) << "run " << r;
            seen[static_cast<size_t>(out[i])] = true;
            if (i > 0) {
                ASSERT_EQ(out[i], out[i - 1] + 1) << "run " << r << " out of order at line " << i;
            }
        }
        // A place saved in a file still empty then names no line: such a
        // restart is checked by the lines alone.
        if (!out.empty() && r > 0 && resumedAt[r] >= 0) {
            EXPECT_EQ(out.front(), resumedAt[r]) << "run " << r << " did not begin at the saved place";
        }
    }
    for (int n = 0; n < run.next; ++n) {
        ASSERT_TRUE(seen[static_cast<size_t>(n)]) << "line " << n << " never came out";
    }
    EXPECT_GE(run.rotations, 3);
}

}  // namespace
