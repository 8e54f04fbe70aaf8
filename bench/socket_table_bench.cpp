// Where the time of a socket-table listing goes: the kernel formatting the
// table (a plain read of /proc/net/tcp), our parse of the same text from
// memory, and the attribution of sockets to processes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_control.h"
#include "utils/file/my_dir.h"
#include "utils/file/netstat.h"

namespace {

const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A table of count established loopback sockets in the kernel's layout.
std::string MakeTable(int count)
{
    std::string text = kHeader;
    char line[256];
    for (int i = 0; i < count; ++i) {
        snprintf(line, sizeof(line),
                 "%4d: 0100007F:%04X 0100007F:%04X 01 00000000:00000000 00:00000000 00000000     0        0 %d 1 "
                 "0000000000000000 20 4 30 10 -1                     \n",
                 i, 20000 + i % 40000, 30000 + i % 30000, 100000 + i);
        text += line;
    }
    return text;
}

void BM_ReadKernelTable(benchmark::State& state)
{
    host::SetCpuCeiling(100);
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        FILE* f = fopen("/proc/net/tcp", "re");
        if (f == nullptr) {
            state.SkipWithError("no /proc/net/tcp");
            return;
        }
        size_t total = 0;
        size_t got;
        while ((got = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            total += got;
        }
        fclose(f);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadKernelTable)->Unit(benchmark::kMillisecond);

void BM_ParseTableText(benchmark::State& state)
{
    host::SetCpuCeiling(100);
    std::string text = MakeTable(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FILE* f = fmemopen(&text[0], text.size(), "r");
        std::vector<SocketRecord> records;
        WalkSocketTable(f, SocketFamily::IPV4, records, nullptr);
        fclose(f);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseTableText)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SplitLine(benchmark::State& state)
{
    std::string line = MakeTable(1).substr(sizeof(kHeader) - 1);
    std::vector<std::string> parts;
    for (auto _ : state) {
        parts.clear();
        benchmark::DoNotOptimize(SplitSocketLine(line.c_str(), parts));
    }
}
BENCHMARK(BM_SplitLine);

// Every process and, with scanAll, every descriptor of every process.
void BM_ScanAllProcesses(benchmark::State& state)
{
    host::SetCpuCeiling(100);
    for (auto _ : state) {
        ProcessSocketIndex index;
        index.scanAll = state.range(0) != 0;
        ScanAllProcesses(index, 0, nullptr);
        benchmark::DoNotOptimize(index.inodeOwners.size());
    }
}
BENCHMARK(BM_ScanAllProcesses)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
