// What keeping a follower's place costs: one save of the state file (atomic
// replacement: temporary, fsync, rename, directory fsync) and one load.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host_control.h"
#include "utils/logsource/follow_state.h"

namespace {

// ScratchDir creates a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or does
// not start with '/', and aborts if mkdtemp fails; the destructor removes only tail.state and then
// the directory, so rmdir succeeds only if nothing else is left in it.
struct ScratchDir {
    ScratchDir()
    {
        const char* base = getenv("TMPDIR");
        path = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zedo-bench-XXXXXX";
        // mkdtemp rewrites the six X characters of path in place, which is why it is given the
        // string's own writable buffer.
        if (mkdtemp(&path[0]) == nullptr) {
            abort();
        }
    }
    ~ScratchDir()
    {
        (void)unlink((path + "/tail.state").c_str());
        (void)rmdir(path.c_str());
    }
    std::string path;
};

FollowPosition Place(const std::string& followed)
{
    FollowPosition p;
    p.path = followed;
    p.device = 2049;
    p.inode = 1234567;
    p.offset = 987654321;
    p.head = std::string(128, 'h');
    p.modified = 1765500000123456789;
    return p;
}

void BM_SaveFollowState(benchmark::State& state)
{
    host::SetLogThreshold(3);
    ScratchDir dir;
    std::string file = dir.path + "/tail.state";
    FollowPosition place = Place("/var/log/app.log");
    for (auto _ : state) {
        // Moving the offset each iteration makes every save write a different state rather than
        // the same bytes again.
        ++place.offset;
        if (!SaveFollowState(file, place)) {
            state.SkipWithError("save failed");
            break;
        }
    }
}
BENCHMARK(BM_SaveFollowState)->Unit(benchmark::kMicrosecond);

void BM_LoadFollowState(benchmark::State& state)
{
    host::SetLogThreshold(3);
    ScratchDir dir;
    std::string file = dir.path + "/tail.state";
    FollowPosition place = Place("/var/log/app.log");
    (void)SaveFollowState(file, place);
    for (auto _ : state) {
        FollowPosition loaded;
        // Each load gets a fresh FollowPosition, and DoNotOptimize keeps the call from being
        // dropped even though its result is never checked.
        benchmark::DoNotOptimize(LoadFollowState(file, place.path, loaded));
    }
}
BENCHMARK(BM_LoadFollowState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
