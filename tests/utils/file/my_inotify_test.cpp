/*
 * Tests an inotify watcher from outside: each test registers paths with a callback, changes the
 * files, then checks what the callback recorded, what the kernel lists for this process's inotify
 * descriptors under /proc, and which log lines a capture collected. Callbacks arrive on the watch
 * thread, so a Recorder keeps events under a mutex and wakes waiters. WaitFor repeats a poke, so a
 * registration that only becomes active in a later watch cycle can still be proved. Instance and
 * watch limits are read from small files in a temporary directory. A replaceable failure clock
 * drives the rate-limited failure summaries by hand.
 */
#include "utils/file/my_inotify.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for every polling loop below, so a test that never sees what it waits for fails
// instead of hanging.
constexpr auto kTimeout = std::chrono::seconds(10);

// One callback as recorded: the id that AddWatch handed out, the watched path, the entry name and
// the event mask. The cookie is dropped.
struct Event {
    int32_t fakeId;
    std::string path;
    std::string name;
    uint32_t mask;
};

// Collects callbacks from the watch thread.
class Recorder {
public:
    void Add(Event e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
        // Wakes a WaitFor blocked in wait_for so it rescans at once instead of sitting out its 100
        // ms.
        changed.notify_all();
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy taken under the lock, so the caller can iterate while the watch thread
        // keeps adding.
        return events;
    }
    // Waits until no event has come for 300 ms, then forgets all.
    void Settle()
    {
        // Starting at the largest size_t means the first comparison can never match. The earliest
        // return is after two sleeps, about 600 ms, once the count was unchanged across one 300 ms
        // gap.
        size_t seen = static_cast<size_t>(-1);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::lock_guard<std::mutex> lock(mutex);
            if (events.size() == seen) {
                events.clear();
                return;
            }
            seen = events.size();
        }
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // Runs poke every 100 ms until an event satisfies want, or times out.
    bool WaitFor(const std::function<bool(const Event&)>& want, const std::function<void()>& poke = [] {})
    {
        auto deadline = Clock::now() + kTimeout;
        for (;;) {
            // The poke runs before the lock is taken, so a callback that its file change triggers
            // can take the mutex in Add meanwhile.
            poke();
            std::unique_lock<std::mutex> lock(mutex);
            // Returns on a notify, on a spurious wake-up or after 100 ms. Each case rescans the
            // whole list, so a match recorded before this call also counts.
            changed.wait_for(lock, std::chrono::milliseconds(100));
            for (const Event& e : events) {
                if (want(e)) {
                    return true;
                }
            }
            // The deadline is checked only after a scan, so an event that arrived just before the
            // timeout still wins.
            if (Clock::now() > deadline) {
                return false;
            }
        }
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// Has the watcher's callback signature. userData must point to a Recorder that outlives the
// registration. The C strings are copied into std::string, and the cookie is ignored.
void Record(int32_t fakeId, const char* path, const char* name, uint32_t mask, uint32_t, void* userData)
{
    static_cast<Recorder*>(userData)->Add({fakeId, path, name, mask});
}

// Append mode creates a missing file. Appending "" therefore only creates it, which is how the
// tests make a pending path appear.
void Append(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app);
    out << text;
}

// Matches when any bit of bit is set, because one event's mask can carry several bits.
std::function<bool(const Event&)> Is(int32_t id, uint32_t bit)
{
    return [id, bit](const Event& e) { return e.fakeId == id && (e.mask & bit) != 0; };
}

// Counts captured messages that start with prefix and end with suffix. The size check keeps
// compare from getting a negative offset when suffix is longer than the message. With an empty
// suffix only the prefix matters, so "rm " matches both "rm watch.[" and "rm fake watch.[" lines.
size_t CountPrefix(const host::LogCapture& log, const std::string& prefix, const std::string& suffix = "")
{
    size_t count = 0;
    for (const host::LogRecord& r : log.Records()) {
        count += r.message.rfind(prefix, 0) == 0 && r.message.size() >= suffix.size() &&
                 r.message.compare(r.message.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
}

// The kernel masks of every inotify watch this process holds, read from
// /proc/self/fdinfo ("inotify wd:1 ino:... mask:c02 ...").
std::vector<uint32_t> KernelMasks()
{
    std::vector<uint32_t> masks;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return masks;
    }
    while (dirent* entry = readdir(dir)) {
        std::string fd = entry->d_name;
        // The buffer is zeroed and readlink gets one byte less than its size, because readlink
        // writes no terminator. "." and ".." fail readlink or do not match, and are skipped.
        char target[256] = {};
        if (readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target) != "anon_inode:inotify") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string line;
        while (std::getline(info, line)) {
            size_t at = line.find(" mask:");
            // Only lines that begin with "inotify" describe watches. at + 6 skips " mask:". The
            // mask is hex, so "c02" reads as 0xC02, and stoul stops at the space that follows it.
            if (line.rfind("inotify", 0) == 0 && at != std::string::npos) {
                masks.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 6), nullptr, 16)));
            }
        }
    }
    closedir(dir);
    return masks;
}

// TearDown stops the watcher before the members are destroyed, so the watch thread no longer calls
// into recorder or counts against limit.
class InotifyWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { host::SetCpuCeiling(100); }
    void TearDown() override { watcher.Stop(); }

    // Fails the test, rather than returning false, if AddWatch refuses or hands out a non-positive
    // id. The return is -1 if AddWatch left id untouched.
    int32_t Add(const std::string& path, uint32_t mask, Recorder& recorder)
    {
        int32_t id = -1;
        EXPECT_TRUE(watcher.AddWatch(path, mask, Record, &recorder, id));
        EXPECT_GT(id, 0);
        return id;
    }
    // Appends until the registration reports a modification: it is active.
    bool WaitActive(int32_t id, const std::string& path, Recorder& recorder)
    {
        // Each poke appends "x\n" again, so the file grows on every retry until a modification
        // reaches this id.
        return recorder.WaitFor(Is(id, IN_MODIFY), [&] { Append(path, "x\n"); });
    }

    testsupport::TempDir dir;
    testsupport::TempDir limitDir;
    InotifyLimit limit;  // outlives the watcher, which is stopped first
    Recorder recorder;
    InotifyWatcher watcher;
};

// A path that does not exist yet can be registered but gets no kernel watch. Once the file is
// created, the next cycle watches it, with SELF_GONE_MASK added to the requested IN_MODIFY.
TEST_F(InotifyWatcherTest, PendingPathIsWatchedOnceCreated)
{
    ASSERT_TRUE(watcher.Start(nullptr));
    std::string path = dir.File("later.log");
    int32_t id = Add(path, IN_MODIFY, recorder);
    // Gives the thread time to try and fail before the test checks that no kernel watch exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(KernelMasks().empty());

    Append(path, "");
    ASSERT_TRUE(WaitActive(id, path, recorder));
    Event e = recorder.Events().front();
    EXPECT_EQ(e.path, path);
    EXPECT_EQ(e.name, "");  // watches on files carry no name
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | SELF_GONE_MASK});
}

// Writing files inside the directory for about 1.2 s (12 rounds of 100 ms) must produce neither
// callbacks nor a kernel watch.
TEST_F(InotifyWatcherTest, DirectoryIsNeverWatched)
{
    ASSERT_TRUE(watcher.Start(nullptr));
    std::string sub = dir.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    Add(sub, IN_ALL_EVENTS, recorder);
    for (int i = 0; i < 12; ++i) {
        Append(sub + "/inside", "x\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_TRUE(KernelMasks().empty());
}

// Three registrations of one file share one kernel watch, whose mask is the union of their masks.
// Each removal narrows the watch, or drops it once nothing else needs it.
TEST_F(InotifyWatcherTest, RegistrationsShareOneWatchAndNarrowItOnRemoval)
{
    // Allows eight instances and eight watches, so the GetWatch loop below can count how many
    // watches remain.
    ASSERT_TRUE(limit.SetLimitFromFiles(100, limitDir.Write("i", "8\n").c_str(), limitDir.Write("w", "8\n").c_str()));
    ASSERT_TRUE(watcher.Start(&limit));
    std::string path = dir.Write("shared.log", "");

    host::LogCapture log;
    int32_t narrow = Add(path, IN_MODIFY, recorder);
    int32_t wide = Add(path, IN_MODIFY | IN_ATTRIB, recorder);
    int32_t same = Add(path, IN_MODIFY, recorder);
    ASSERT_TRUE(WaitActive(narrow, path, recorder));
    ASSERT_TRUE(WaitActive(wide, path, recorder));
    ASSERT_TRUE(WaitActive(same, path, recorder));
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | IN_ATTRIB | SELF_GONE_MASK});

    EXPECT_EQ(CountPrefix(log, "add watch ok.[wd=", " path=" + path + "]"), 2u);
    // Only one watch is held against the limit.
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(limit.GetWatch(1000));
    }
    EXPECT_FALSE(limit.GetWatch(1000));
    for (int i = 0; i < 7; ++i) {
        limit.PutWatch(1000);
    }

    log.Clear();
    // same asked only for IN_MODIFY, which narrow and wide still need, so the kernel mask stays as
    // it is.
    watcher.RemoveWatch(same);  // the others still ask for everything it asked for
    EXPECT_EQ(CountPrefix(log, "no need to reset.[wd=", " path=" + path + "]"), 1u);
    EXPECT_TRUE(log.Contains("rm fake watch.[watch=" + std::to_string(same) + " path=" + path + "]", 0));
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | IN_ATTRIB | SELF_GONE_MASK});

    log.Clear();
    // Removing wide takes IN_ATTRIB out of the union, so the watch is reset to IN_MODIFY with
    // SELF_GONE_MASK.
    watcher.RemoveWatch(wide);
    EXPECT_EQ(CountPrefix(log, "reset watch.[wd=", " path=" + path + " mask=C02]"), 1u);
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | SELF_GONE_MASK});

    log.Clear();
    // With no registration left, the kernel watch itself is removed.
    watcher.RemoveWatch(narrow);
    EXPECT_EQ(CountPrefix(log, "rm watch.[watch=", " path=" + path + "]"), 1u);
    EXPECT_TRUE(KernelMasks().empty());
    log.Clear();
    // A second removal of the same id must log no "rm " line at all.
    watcher.RemoveWatch(narrow);  // unknown id: nothing happens
    EXPECT_EQ(CountPrefix(log, "rm "), 0u);
}

// A hard link is a second path to the same inode, so both registrations end up on one kernel watch
// with the union mask.
TEST_F(InotifyWatcherTest, SecondLinkToAWatchedFileWidensTheWatch)
{
    ASSERT_TRUE(watcher.Start(nullptr));
    std::string path = dir.Write("target.log", "");
    std::string link = dir.File("link.log");
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

    int32_t modify = Add(path, IN_MODIFY, recorder);
    ASSERT_TRUE(WaitActive(modify, path, recorder));
    int32_t attrib = Add(link, IN_ATTRIB, recorder);
    // chmod through the link changes the shared inode. The poke repeats until the IN_ATTRIB
    // registration hears it.
    ASSERT_TRUE(recorder.WaitFor(Is(attrib, IN_ATTRIB), [&] { chmod(link.c_str(), 0640); }));
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | IN_ATTRIB | SELF_GONE_MASK});

    recorder.Clear();
    Append(link, "more\n");
    // Written through the link, yet delivered to the registration made for the first path.
    EXPECT_TRUE(recorder.WaitFor(Is(modify, IN_MODIFY))) << "the first path still hears its modifications";
}

// For both deletion and rename, the registration hears its gone bit. A new file at the same path
// is then watched again, and the renamed file is no longer followed.
TEST_F(InotifyWatcherTest, FileThatGoesAwayIsWatchedAgainWhenItReturns)
{
    struct Case {
        const char* how;
        uint32_t goneBit;
    } cases[] = {{"delete", IN_DELETE_SELF}, {"move", IN_MOVE_SELF}};
    ASSERT_TRUE(watcher.Start(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::string path = dir.Write(std::string(c.how) + ".log", "");
        int32_t id = Add(path, IN_MODIFY | c.goneBit, recorder);
        ASSERT_TRUE(WaitActive(id, path, recorder));
        if (c.goneBit == IN_DELETE_SELF) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        }
        ASSERT_TRUE(recorder.WaitFor(Is(id, c.goneBit)));
        recorder.Clear();
        // In the delete case this creates path + ".1". In either case it is a file at another
        // path, and writing to it must not reach id.
        Append(path + ".1", "not followed\n");
        Append(path, "");  // recreated at the same path
        ASSERT_TRUE(WaitActive(id, path, recorder));
        watcher.RemoveWatch(id);
        recorder.Clear();
    }
}

// An event reaches only registrations whose mask has its bit, in ascending id order. IN_MODIFY
// goes to first, then last, and chmod's IN_ATTRIB goes to attrib alone.
TEST_F(InotifyWatcherTest, EventsReachOnlyMatchingRegistrationsInIdOrder)
{
    ASSERT_TRUE(watcher.Start(nullptr));
    std::string path = dir.Write("order.log", "");
    int32_t first = Add(path, IN_MODIFY, recorder);
    int32_t attrib = Add(path, IN_ATTRIB, recorder);
    int32_t last = Add(path, IN_MODIFY | IN_CLOSE_WRITE, recorder);
    // attrib has no IN_MODIFY and cannot be proved this way. Settle then discards the events from
    // these pokes.
    ASSERT_TRUE(WaitActive(last, path, recorder));
    ASSERT_TRUE(WaitActive(first, path, recorder));
    recorder.Settle();

    Append(path, "one\n");
    // Closing the stream at the end of Append gives IN_CLOSE_WRITE, which only last asked for.
    // Waiting for it means the IN_MODIFY events that came before are already recorded.
    ASSERT_TRUE(recorder.WaitFor(Is(last, IN_CLOSE_WRITE)));
    std::vector<std::pair<int32_t, uint32_t>> seen;
    for (const Event& e : recorder.Events()) {
        seen.emplace_back(e.fakeId, e.mask);
    }
    std::vector<std::pair<int32_t, uint32_t>> expected = {
        {first, IN_MODIFY}, {last, IN_MODIFY}, {last, IN_CLOSE_WRITE}};
    EXPECT_EQ(seen, expected);

    recorder.Settle();
    // Every recorded event must belong to attrib, because neither other registration has
    // IN_ATTRIB.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(recorder.WaitFor(Is(attrib, IN_ATTRIB)));
    for (const Event& e : recorder.Events()) {
        EXPECT_EQ(e.fakeId, attrib);
    }
}

// The clock of the failure summaries, moved by hand.
std::atomic<int64_t> g_fakeNow{1000};
// Replaces the failure clock, so summaries fall due only when a test moves g_fakeNow.
int64_t FakeNow()
{
    return g_fakeNow.load();
}

// Installs FakeNow and restores the previous clock on destruction. Advance moves the process-wide
// atomic, so every instance shares one time.
class FakeFailureClock {
public:
    FakeFailureClock() : previous(SetInotifyFailureClock(FakeNow)) {}
    ~FakeFailureClock() { SetInotifyFailureClock(previous); }
    void Advance(int64_t seconds) { g_fakeNow += seconds; }

private:
    InotifyFailureClock previous;
};

// Runs watch cycles until the limit has refused at least count watches more
// (its debug lines, which a capture sees at any threshold): each
// registration of a path that never exists wakes the thread at once.
void RunCyclesUntilRefused(InotifyWatcher& watcher, const host::LogCapture& log, size_t count)
{
    // target is relative to the refusals already captured. The loop also ends on the deadline
    // without failing, and the caller's expectations catch that. Each AddWatch uses a path that
    // never exists and no callback, only to wake the thread.
    const std::string refused = "INOTIFY GET WATCH.[fd=";
    size_t target = CountPrefix(log, refused, "getOk=false currentWatches=0 limitWatches=0]") + count;
    auto deadline = Clock::now() + kTimeout;
    while (CountPrefix(log, refused, "getOk=false currentWatches=0 limitWatches=0]") < target &&
           Clock::now() < deadline) {
        int32_t id = -1;
        (void)watcher.AddWatch("/nonexistent/zedo-wake", IN_MODIFY, nullptr, nullptr, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With the watch limit at zero, both paths stay pending. Each path's failure is logged once, and
// the repeats are only counted in a summary, due at most once per WATCH_FAILURE_SUMMARY_SECONDS on
// the fake clock.
TEST_F(InotifyWatcherTest, ExhaustedWatchLimitKeepsRegistrationsPendingAndLogsEachPathOnce)
{
    FakeFailureClock clock;
    std::string instances = limitDir.Write("i", "8\n");
    ASSERT_TRUE(limit.SetLimitFromFiles(100, instances.c_str(), limitDir.Write("w", "0\n").c_str()));
    std::string first = dir.Write("limited.log", "");
    std::string second = dir.Write("limited2.log", "");
    auto failure = [](const std::string& path) {
        return "Add watch failed.[path=" + path + " errorInfo=No space left on device]";
    };
    const std::string summary = "Add watch failed repeatedly.[paths=2 failures=";

    host::LogCapture log;
    ASSERT_TRUE(watcher.Start(&limit));
    int32_t id = Add(first, IN_MODIFY, recorder);
    Add(second, IN_MODIFY, recorder);
    RunCyclesUntilRefused(watcher, log, 8);  // four cycles or more
    // The second argument to Count is passed as it stands.
    EXPECT_EQ(log.Count(failure(first), 2), 1u);
    EXPECT_EQ(log.Count(failure(second), 2), 1u);
    EXPECT_EQ(CountPrefix(log, "Add watch failed"), 2u) << "repeats wait for the summary";
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_TRUE(KernelMasks().empty());

    // A minute on, one line counts the repeats; then nothing for a minute.
    clock.Advance(WATCH_FAILURE_SUMMARY_SECONDS);
    RunCyclesUntilRefused(watcher, log, 6);
    EXPECT_EQ(CountPrefix(log, summary), 1u);
    // Three lines now: the two first failures plus the summary, whose text also starts with "Add
    // watch failed".
    EXPECT_EQ(CountPrefix(log, "Add watch failed"), 3u);
    // One second short of another interval gives no new summary. The last second below makes it
    // due, and the per-path line is still not repeated.
    clock.Advance(WATCH_FAILURE_SUMMARY_SECONDS - 1);
    RunCyclesUntilRefused(watcher, log, 4);
    EXPECT_EQ(CountPrefix(log, summary), 1u);
    clock.Advance(1);
    RunCyclesUntilRefused(watcher, log, 2);
    EXPECT_EQ(CountPrefix(log, summary), 2u);
    EXPECT_EQ(log.Count(failure(first), 2), 1u);

    // Tried again in every cycle: a freed watch is taken at once.
    ASSERT_TRUE(limit.SetLimitFromFiles(100, instances.c_str(), limitDir.Write("w", "2\n").c_str()));
    EXPECT_TRUE(WaitActive(id, first, recorder));
}

// The child finds the lowest free descriptor with dup(0) and close, then sets the soft
// RLIMIT_NOFILE to that number, so no new descriptor can be opened. Returning the only instance
// lets the thread try to make its descriptor, which fails with EMFILE. The child reports through
// its exit status, and the counts go to stderr for diagnosis.
TEST(InotifyWatcherFailures, DescriptorThatCannotBeMadeIsLoggedOnceThenSummarised)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own, whose descriptor limit is then used up. The
    // watch thread is started while the limit holds its only instance, so
    // that nothing needs a descriptor after the limit is lowered but the
    // inotify descriptor itself.
    EXPECT_EXIT(
        {
            testsupport::TempDir limitDir;
            InotifyLimit limit;
            bool ready = limit.SetLimitFromFiles(100, limitDir.Write("i", "1\n").c_str(),
                                                 limitDir.Write("w", "8\n").c_str()) &&
                         limit.GetInstance();
            FakeFailureClock clock;
            host::LogCapture log;
            InotifyWatcher w;
            ready = ready && w.Start(&limit);
            // The thread runs (a sanitizer's checks of its start may want a
            // descriptor) and has been refused its instance.
            auto deadline = Clock::now() + kTimeout;
            while (CountPrefix(log, "INOTIFY GET INSTANCE.[INSTANCE=false") == 0 && Clock::now() < deadline) {
                // Waits until the thread has started and been refused the instance that the test
                // holds.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            int lowest = dup(0);
            close(lowest);
            struct rlimit original;
            getrlimit(RLIMIT_NOFILE, &original);
            struct rlimit files = original;
            files.rlim_cur = static_cast<rlim_t>(lowest);
            setrlimit(RLIMIT_NOFILE, &files);
            limit.PutInstance();
            const std::string first = "Init inotify failed.[errorInfo=Too many open files]";
            const std::string summary = "Init inotify failed repeatedly.[failures=";
            auto poke = [&w](int times) {
                // Each AddWatch of a path that never exists wakes the thread, so sixty pokes at 10
                // ms drive several failed cycles.
                for (int i = 0; i < times; ++i) {
                    int32_t id = -1;
                    (void)w.AddWatch("/nonexistent/zedo-wake", IN_MODIFY, nullptr, nullptr, id);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            };
            poke(60);  // each failed cycle waits for three wake-ups
            bool once = log.Count(first, 2) == 1 && CountPrefix(log, summary) == 0;
            clock.Advance(WATCH_FAILURE_SUMMARY_SECONDS);
            poke(20);
            bool summarised = CountPrefix(log, summary, " errorInfo=Too many open files]") == 1 &&
                              log.Count(first, 2) == 1;
            setrlimit(RLIMIT_NOFILE, &original);  // the thread's end may want one too
            w.Stop();
            fprintf(stderr, "ready=%d first=%zu summaries=%zu\n", ready, log.Count(first, 2),
                    CountPrefix(log, summary));
            _exit(ready && once && summarised ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A callback that removes its own registration and adds one for another path.
struct Handover {
    InotifyWatcher* watcher;
    Recorder* recorder;
    std::string nextPath;
    // -1 until the handover happens. Atomic because the watch thread writes it and the test thread
    // polls it.
    std::atomic<int32_t> nextId{-1};
};

// On the first call only, it removes its own registration from inside the callback and adds one
// for nextPath. Later calls only record.
void HandOver(int32_t fakeId, const char* path, const char* name, uint32_t mask, uint32_t cookie, void* userData)
{
    auto* h = static_cast<Handover*>(userData);
    Record(fakeId, path, name, mask, cookie, h->recorder);
    if (h->nextId.load() == -1) {
        int32_t id = -1;
        h->watcher->RemoveWatch(fakeId);
        h->watcher->AddWatch(h->nextPath, IN_MODIFY, Record, h->recorder, id);
        h->nextId.store(id);
    }
}

// After the handover, writes to first must produce no events for the removed id. After Settle,
// every recorded event belongs to next.
TEST_F(InotifyWatcherTest, CallbacksMayAddAndRemoveRegistrations)
{
    ASSERT_TRUE(watcher.Start(nullptr));
    std::string first = dir.Write("first.log", "");
    // Aggregate initialisation leaves nextId at its default of -1.
    Handover handover{&watcher, &recorder, dir.Write("second.log", "")};
    int32_t id = -1;
    ASSERT_TRUE(watcher.AddWatch(first, IN_MODIFY, HandOver, &handover, id));
    ASSERT_TRUE(recorder.WaitFor(Is(id, IN_MODIFY), [&] { Append(first, "x\n"); }));
    auto deadline = Clock::now() + kTimeout;
    while (handover.nextId.load() == -1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int32_t next = handover.nextId.load();
    ASSERT_GT(next, 0);
    ASSERT_TRUE(WaitActive(next, handover.nextPath, recorder));

    recorder.Settle();
    Append(first, "x\n");
    ASSERT_TRUE(WaitActive(next, handover.nextPath, recorder));
    for (const Event& e : recorder.Events()) {
        EXPECT_EQ(e.fakeId, next);
    }
}

// A second Start is refused. After Stop, AddWatch fails and leaves id untouched, yet the
// registration survives, and the next Start watches it again on a new descriptor.
TEST_F(InotifyWatcherTest, RestartWatchesRegistrationsOnTheNewDescriptor)
{
    // Allows one instance and one watch, so the GetInstance and GetWatch below succeed only if
    // Stop gave both back.
    ASSERT_TRUE(limit.SetLimitFromFiles(100, limitDir.Write("i", "1\n").c_str(), limitDir.Write("w", "1\n").c_str()));
    ASSERT_TRUE(watcher.Start(&limit));
    EXPECT_FALSE(watcher.Start(&limit));
    std::string path = dir.Write("restart.log", "");
    int32_t id = Add(path, IN_MODIFY, recorder);
    ASSERT_TRUE(WaitActive(id, path, recorder));

    watcher.Stop();
    int32_t untouched = 77;
    EXPECT_FALSE(watcher.AddWatch(path, IN_MODIFY, Record, &recorder, untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_TRUE(KernelMasks().empty());
    // Stop gave the descriptor and its watch back.
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_TRUE(limit.GetWatch(1000));
    // Gives back what was just taken, so the Start below can take the instance and the watch
    // again.
    limit.PutInstance(1000);

    recorder.Clear();
    ASSERT_TRUE(watcher.Start(&limit));
    EXPECT_TRUE(WaitActive(id, path, recorder));
    EXPECT_EQ(KernelMasks(), std::vector<uint32_t>{IN_MODIFY | SELF_GONE_MASK});
}

TEST_F(InotifyWatcherTest, FailedThreadStartLeavesTheWatcherStopped)
{
    // The hook returns true for the watch thread's name. Start must then fail, log, and refuse
    // AddWatch, yet work once the hook is cleared.
    host::SetThreadCreateHook([](const std::string& name) { return name == "InotifyWatchThread"; });
    host::LogCapture log;
    EXPECT_FALSE(watcher.Start(nullptr));
    host::SetThreadCreateHook({});
    EXPECT_TRUE(log.Contains("Create watch thread failed.", 2));
    int32_t id = 0;
    EXPECT_FALSE(watcher.AddWatch(dir.File("x"), IN_MODIFY, Record, &recorder, id));
    EXPECT_TRUE(watcher.Start(nullptr));  // and can start later
}

// Threads of this process named as the watch thread (names keep 15 bytes).
size_t WatchThreads()
{
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // Guards against a failed opendir. "." and ".." have no comm file, so getline fails and adds
    // nothing.
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // comm holds the thread name cut to 15 bytes, so the compare uses the same prefix of the
        // full name.
        count += std::getline(comm, name) && name == std::string(INOTIFY_WATCH_THREAD_NAME).substr(0, 15);
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

TEST(InotifyWatcherLifecycle, RacingStartsAndStopsStopTheThreadOnce)
{
    ASSERT_EQ(WatchThreads(), 0u);
    // First the interleaving that a free-running race meets only now and
    // then: a Stop that comes while a Start is making the thread. The thread
    // runner's creation hook holds the Start there and lets a Stop run on
    // another thread. Stop must wait for the Start (they run one at a time)
    // and then stop the new thread; a Stop that finished in between would
    // have stopped nothing, and the thread made after it would run on.
    for (int round = 0; round < 3; ++round) {
        InotifyWatcher w;
        std::thread stopper;
        std::atomic<bool> stopFinished{false};
        bool stopFinishedInsideStart = false;
        bool held = false;
        // Runs inside Start while the thread is being made. It starts a Stop on another thread and
        // waits up to 150 ms. If that Stop finishes in the meantime, it ran in the middle of
        // Start. Returning false lets creation go on, and held limits this to the first call.
        host::SetThreadCreateHook([&](const std::string& name) {
            if (name != INOTIFY_WATCH_THREAD_NAME || held) {
                return false;
            }
            held = true;
            stopper = std::thread([&] {
                w.Stop();
                stopFinished.store(true);
            });
            auto deadline = Clock::now() + std::chrono::milliseconds(150);
            while (!stopFinished.load() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            stopFinishedInsideStart = stopFinished.load();
            return false;
        });
        bool started = w.Start(nullptr);
        host::SetThreadCreateHook({});
        ASSERT_TRUE(held);
        // Joined after the hook is cleared. That Stop ran after Start, so no watch thread remains
        // and AddWatch fails.
        stopper.join();
        EXPECT_TRUE(started);
        EXPECT_FALSE(stopFinishedInsideStart) << "round " << round << ": Stop ran in the middle of Start";
        EXPECT_EQ(WatchThreads(), 0u) << "round " << round << ": the thread made by Start outlived the Stop after it";
        int32_t id = 0;
        EXPECT_FALSE(w.AddWatch("/nonexistent/zedo", IN_MODIFY, nullptr, nullptr, id));
        w.Stop();
    }
    // Then free-running races of starts and stops.
    for (int round = 0; round < 20; ++round) {
        InotifyWatcher w;
        ASSERT_TRUE(w.Start(nullptr));
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&w, i] {
                if (i % 2 == 1) {
                    (void)w.Start(nullptr);
                }
                w.Stop();
            });
        }
        for (std::thread& t : callers) {
            t.join();
        }
        w.Stop();
        ASSERT_EQ(WatchThreads(), 0u) << "round " << round;
        int32_t id = 0;
        EXPECT_FALSE(w.AddWatch("/nonexistent/zedo", IN_MODIFY, nullptr, nullptr, id));
    }
}

TEST(InotifyWatcherIds, FirstIdOfAFreshProcessIsTwo)
{
    // The death test runs in a new process of this program, where no id has
    // been handed out yet; the exit status carries the id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status is the first id a fresh process hands out, or 100 if Start or AddWatch
    // failed, which fails the match.
    EXPECT_EXIT(
        {
            InotifyWatcher w;
            int32_t id = -1;
            bool added = w.Start(nullptr) && w.AddWatch("/nonexistent/zedo-first", IN_MODIFY, nullptr, nullptr, id);
            w.Stop();
            _exit(added ? id : 100);
        },
        ::testing::ExitedWithCode(2), "");
}

// Ids are unique across watchers, not only within one. 4000 registrations from two threads must
// all be distinct and positive.
TEST(InotifyWatcherIds, FakeIdsAreUniqueAcrossConcurrentWatchers)
{
    constexpr int kPerThread = 2000;
    InotifyWatcher a;
    InotifyWatcher b;
    ASSERT_TRUE(a.Start(nullptr));
    ASSERT_TRUE(b.Start(nullptr));
    std::vector<int32_t> idsA;
    std::vector<int32_t> idsB;
    auto fill = [](InotifyWatcher& w, std::vector<int32_t>& ids) {
        for (int i = 0; i < kPerThread; ++i) {
            int32_t id = -1;
            if (w.AddWatch("/nonexistent/zedo-ids", IN_MODIFY, nullptr, nullptr, id)) {
                ids.push_back(id);
            }
        }
    };
    std::thread ta(fill, std::ref(a), std::ref(idsA));
    std::thread tb(fill, std::ref(b), std::ref(idsB));
    ta.join();
    tb.join();
    a.Stop();
    b.Stop();
    std::set<int32_t> all(idsA.begin(), idsA.end());
    all.insert(idsB.begin(), idsB.end());
    // Checked first, so a refused AddWatch is not mistaken for a duplicate id.
    EXPECT_EQ(idsA.size() + idsB.size(), 2u * kPerThread);
    EXPECT_EQ(all.size(), 2u * kPerThread);
    // A std::set is ordered, so begin() is the smallest id.
    EXPECT_GT(*all.begin(), 0);
}

}  // namespace
