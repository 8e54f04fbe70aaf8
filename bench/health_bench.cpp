// What one `zedo health` question costs apart from starting the process:
// connect to the agent's socket, read its answer, parse it, against a
// server that holds a report of ten followed files. The parts beside it
// (writing and parsing the JSON alone) show where the time goes. Run with
// --benchmark_repetitions and read the medians: the machine is shared.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "agent_health.h"

namespace {

zedo::HealthReport TenSources()
{
    zedo::HealthReport report;
    report.brokerAddress = "127.0.0.1:32018";
    report.brokerUp = true;
    report.event = {12, 340000, 0, 0};
    report.syslog = {3, 1200000, 2, 4096};
    for (int i = 0; i < 10; ++i) {
        uint64_t size = 1000000 + static_cast<uint64_t>(i) * 4096;
        report.sources.push_back({"/var/log/app/service-" + std::to_string(i) + ".log", size - 100, size, 100, true});
    }
    report.uptimeSeconds = 86400;
    return report;
}

void BM_Ask(benchmark::State& state)
{
    char pattern[] = "/tmp/zedo-health-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string directory = pattern;
    const std::string path = directory + "/status.sock";
    {
        zedo::HealthServer server;
        std::string error;
        if (!server.Open(path, error)) {
            state.SkipWithError(error.c_str());
        } else {
            zedo::HealthReport published = TenSources();
            server.Publish(published);
            const bool publishEachTime = state.range(0) != 0;
            std::string answer;
            for (auto _ : state) {
                if (publishEachTime) {
                    ++published.uptimeSeconds;
                    server.Publish(published);
                }
                zedo::HealthReport report;
                if (!zedo::AskHealth(path, zedo::HEALTH_ASK_TIMEOUT_MS, answer, error) ||
                    !zedo::ParseHealthJson(answer, report)) {
                    state.SkipWithError(error.c_str());
                    break;
                }
                benchmark::DoNotOptimize(report);
            }
            state.counters["answer_bytes"] = static_cast<double>(answer.size());
        }
    }
    (void)rmdir(directory.c_str());
}
// Argument 1: the agent published a new report before each question, so
// the server writes its JSON afresh (as when the agent loop publishes often).
BENCHMARK(BM_Ask)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WriteJson(benchmark::State& state)
{
    zedo::HealthReport report = TenSources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zedo::HealthJson(report));
    }
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMicrosecond);

void BM_ParseJson(benchmark::State& state)
{
    const std::string text = zedo::HealthJson(TenSources()) + "\n";
    for (auto _ : state) {
        zedo::HealthReport report;
        benchmark::DoNotOptimize(zedo::ParseHealthJson(text, report));
    }
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMicrosecond);

void BM_Publish(benchmark::State& state)
{
    zedo::HealthServer server;
    zedo::HealthReport report = TenSources();
    for (auto _ : state) {
        ++report.uptimeSeconds;
        server.Publish(report);
    }
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
