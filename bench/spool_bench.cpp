// The spool with 16 KiB items, side by side in one run:
//  - push latency (p50, p99, max) without a spool, with one below its cap,
//    and with one at its cap, where every push must make room;
//  - loading a 64 MiB spool at a start beside cat of the same segment
//    files, and the loading process's peak memory beside the size;
//  - bytes on disk per item.
// Nothing is sent: the queues are never started. Google Benchmark's
// registry is not used, as percentiles of single pushes are what matter;
// it is linked like the other programs here.
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/basecomm/common/net_comm_base.h"
#include "host_control.h"
#include "unsent_queue.h"

// Declared so that both posix_spawn calls hand the children this process's environment unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The one payload of every event push and of the load's syslog pushes: 16 << 10 = 16,384 bytes, so
// the 4,000 items Load writes come to 64,000 KiB.
const std::string kItem(16 << 10, 'i');

// Set once by main from mkdtemp; Dir puts each phase's spool directory beneath it, and main
// removes the whole tree at the end.
std::string g_root;

std::string Dir(const char* name)
{
    return g_root + "/" + name;
}

struct Latency {
    double p50, p99, max;
};

// Takes the samples by value because it sorts them. A percentile is the element at index q * (n -
// 1), truncated: with 1,500 samples p50 is index 749 and p99 is index 1484 (0.99 * 1499 =
// 1484.01). The maximum is the last element after the sort.
Latency Summarise(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    return Latency{at(0.50), at(0.99), micros.back()};
}

// Pushes `count` items and records each push's time, split at `split`.
void PushTimes(UnsentQueue& queue, int count, int split, std::vector<double>& before, std::vector<double>& after)
{
    // Each call numbers its pushes from 1, so the event numbers repeat across calls. Push i goes
    // to before when i <= split: a split of 0 sends every time to after, and a split equal to
    // count sends every time to before.
    for (int i = 1; i <= count; ++i) {
        const Clock::time_point start = Clock::now();
        queue.PushEvent(static_cast<unsigned int>(i), kItem);
        // Only the push itself is timed, so any work it does to make room counts in its sample.
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (i <= split ? before : after).push_back(micros);
    }
}

void PrintLatency(const char* what, const Latency& l)
{
    printf("%-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", what, l.p50, l.p99, l.max);
}

// Both blocks push the same 16 KiB item. Only the first 1,500 pushes without a spool are
// summarised, so the comparison with the spooled queue's first 1,500 uses equal counts.
void PushLatency()
{
    std::vector<double> plainBelow, plainFull;
    {
        host::UnsetAgentSetting("spooldir");
        UnsentQueue queue;
        queue.Init();
        PushTimes(queue, 6000, 1500, plainBelow, plainFull);
        queue.Stop();
    }
    // After the 1,500 pushes timed below the cap, 1,000 more are pushed untimed to pass the
    // roughly 2,000-item cap. Only the 4,000 pushes that follow are kept in atCap.
    std::vector<double> below, atCap;
    {
        // The default cap: 32 MiB for the event queue, about 2,000 items of
        // 16 KiB, so the cap is met before the queue's own bound.
        host::SetAgentSetting("spooldir", Dir("latency"));
        UnsentQueue queue;
        queue.Init();
        PushTimes(queue, 1500, 1500, below, atCap);
        std::vector<double> filling;
        PushTimes(queue, 1000, 1000, filling, atCap);
        atCap.clear();
        PushTimes(queue, 4000, 0, filling, atCap);
        // The counter is read before Stop, so the queue and its spool still hold their state when
        // the figures are printed.
        printf("spool at cap: %llu items dropped in all (queue bound and spool cap), %zu segments\n",
               static_cast<unsigned long long>(queue.EventCounters().overflowDropped),
               queue.EventSpool().SegmentCount());
        queue.Stop();
    }
    // The ratios divide p50, p99 and max by the figures of the setting named second in each
    // printed line.
    const Latency a = Summarise(plainBelow), b = Summarise(below), c = Summarise(atCap);
    PrintLatency("push, no spool", a);
    PrintLatency("push, spool below its cap", b);
    PrintLatency("push, spool at its cap", c);
    printf("ratio at cap / below cap: p50 %.2fx  p99 %.2fx  max %.2fx\n", c.p50 / b.p50, c.p99 / b.p99,
           c.max / b.max);
    printf("ratio below cap / no spool: p50 %.2fx  p99 %.2fx\n", b.p50 / a.p50, b.p99 / a.p99);
}

// Returns the VmHWM value from /proc/self/status, the peak resident size in KiB. It returns 0 when
// the file cannot be opened or no line matches.
long PeakKib()
{
    FILE* status = fopen("/proc/self/status", "re");
    char line[256];
    long kib = 0;
    while (status != nullptr && fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "VmHWM: %ld", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

// posix_spawn does not search PATH, so argv[0] must be a full path, as "/bin/cat" is. Standard
// output goes to /dev/null, so cat's output costs no terminal time. The time covers the spawn, the
// run and the wait. On failure the message is printed and the elapsed time is still returned.
double SecondsOf(const std::vector<std::string>& argvText)
{
    std::vector<char*> argv;
    for (const std::string& a : argvText) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    int status = 0;
    // Because of the short-circuit, waitpid runs only when the spawn succeeded.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid) {
        fprintf(stderr, "could not run %s\n", argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A start that loads the spool, in a process of its own so that its peak
// memory is its own: prints the load's time and that peak.
int LoadOnce(const std::string& dir)
{
    host::SetAgentSetting("spooldir", dir);
    // A cap of 256 << 20 = 268,435,456 bytes, far above the 64,000 KiB written. Load sets the same
    // value.
    host::SetAgentSetting("spoolmaxbytes", std::to_string(256ULL << 20));
    // Read before Init, so the difference from the second reading is what the load added to this
    // process's peak.
    const long before = PeakKib();
    const Clock::time_point start = Clock::now();
    UnsentQueue queue;
    queue.Init();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Four space-separated fields, in the order Load's sscanf expects: seconds, peak before, peak
    // after, items restored.
    printf("%f %ld %ld %zu\n", seconds, before, PeakKib(), queue.EventQueueSize() + queue.SyslogQueueSize());
    return 0;
}

// The first block writes 2,000 events and 2,000 syslog lines. That queue is stopped and destroyed
// before the segment files are globbed and before any child loads them.
void Load(const char* self)
{
    const std::string dir = Dir("load");
    {
        host::SetAgentSetting("spooldir", dir);
        host::SetAgentSetting("spoolmaxbytes", std::to_string(256ULL << 20));
        UnsentQueue queue;
        queue.Init();
        for (int i = 1; i <= 2000; ++i) {
            queue.PushEvent(static_cast<unsigned int>(i), kItem);
            queue.PushSyslog(kItem);
        }
        queue.Stop();
    }
    glob_t files;
    if (glob((dir + "/*.seg").c_str(), 0, nullptr, &files) != 0) {
        fprintf(stderr, "no segments\n");
        return;
    }
    std::vector<std::string> cat{"/bin/cat"};
    cat.insert(cat.end(), files.gl_pathv, files.gl_pathv + files.gl_pathc);
    const size_t segments = files.gl_pathc;
    globfree(&files);
    std::vector<double> loads, cats;
    long peak = 0, base = 0;
    // Seven rounds, each timing cat first and then a child load. With 7 samples the median taken
    // below is index 3.
    for (int round = 0; round < 7; ++round) {
        cats.push_back(SecondsOf(cat));
        int pipeFds[2];
        // The pipe is close-on-exec, but dup2 onto standard output clears that flag on the copy.
        // The child therefore keeps only the write end, as its stdout.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--load"), const_cast<char*>(dir.c_str()), nullptr};
        pid_t pid = 0;
        posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, read returns 0 rather than blocking forever if the
        // child exits without printing.
        close(pipeFds[1]);
        char text[256] = {};
        ssize_t got = read(pipeFds[0], text, sizeof(text) - 1);
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        double seconds = 0;
        long before = 0, after = 0;
        size_t items = 0;
        // Any round that cannot be parsed, or that restores a count other than 4,000 (2,000 of
        // each kind), ends the whole measurement.
        if (got <= 0 || sscanf(text, "%lf %ld %ld %zu", &seconds, &before, &after, &items) != 4 || items != 4000) {
            fprintf(stderr, "the load did not restore 4,000 items\n");
            return;
        }
        loads.push_back(seconds);
        // The peak is the highest across all rounds. base keeps the last round's reading from
        // before Init.
        peak = std::max(peak, after);
        base = before;
    }
    std::sort(loads.begin(), loads.end());
    std::sort(cats.begin(), cats.end());
    const double load = loads[loads.size() / 2], read = cats[cats.size() / 2];
    printf("load of a 64 MiB spool (%zu segments): %.1f ms; cat of the same files: %.1f ms; ratio %.2fx\n", segments,
           load * 1000, read * 1000, load / read);
    printf("peak memory of the loading process: %.1f MiB (%.1f MiB before the load) for 64 MiB of items\n",
           peak / 1024.0, base / 1024.0);
}

// spoolmaxbytes is unset, so the cap falls back to its default. File sizes are read before Stop
// and divided by the 1,000 items of each kind. Subtracting the payload leaves the per-item
// overhead. lineTotal gives the exact payload of the syslog lines, whose lengths vary with the
// number appended.
void BytesPerItem()
{
    const std::string dir = Dir("size");
    host::SetAgentSetting("spooldir", dir);
    host::UnsetAgentSetting("spoolmaxbytes");
    UnsentQueue queue;
    queue.Init();
    size_t lineTotal = 0;
    for (int i = 1; i <= 1000; ++i) {
        queue.PushEvent(static_cast<unsigned int>(i), kItem);
        const std::string line = "<13>Jan  1 00:00:00 host sshd[1234]: Accepted publickey for root " + std::to_string(i);
        lineTotal += line.size();
        queue.PushSyslog(line);
    }
    const double eventBytes = static_cast<double>(queue.EventSpool().FileBytes()) / 1000;
    const double lineBytes = static_cast<double>(queue.SyslogSpool().FileBytes()) / 1000;
    printf("bytes on disk per item: 16 KiB event %.1f (%.1f beyond the item), syslog line %.1f (%.1f beyond it)\n",
           eventBytes, eventBytes - kItem.size(), lineBytes, lineBytes - static_cast<double>(lineTotal) / 1000);
    queue.Stop();
}

}  // namespace

int main(int argc, char** argv)
{
    host::SetLogThreshold(2);
    // The child mode that Load spawns: it loads the given spool directory and prints one result
    // line.
    if (argc == 3 && std::string(argv[1]) == "--load") {
        return LoadOnce(argv[2]);
    }
    // Uses TMPDIR when it is set and non-empty, and /tmp otherwise.
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/spool-bench-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the directory's real
    // name.
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_root = pattern;
    PushLatency();
    Load(argv[0]);
    BytesPerItem();
    // The path is wrapped in single quotes for the shell. The exit status is 1 when the removal
    // fails, even if every measurement ran.
    const std::string clean = "rm -rf '" + g_root + "'";
    return system(clean.c_str()) == 0 ? 0 : 1;
}
