// What the journal source costs per entry: journalctl's export form parsed
// (JournalExportParser) and each entry's syslog line made
// (FormatJournalLine), apart and together, for a mix of entries as journald
// records them (about twenty fields each).
//
//   journal_bench [benchmark options]   the in-process costs
//   journal_bench --lines [FILE]        reads the export form from FILE (or
//                                       standard input) in 64 KiB blocks, as
//                                       the journal reader does, and writes
//                                       one syslog line per entry: the
//                                       command for bench/journal_vs_journalctl.sh
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/logsource/journal_entry.h"

namespace {

// Each read(2) of the --lines input asks for up to this many bytes, and the parser is fed that
// block as it comes.
constexpr size_t READ_BLOCK = 64 * 1024;
// Syslog lines collect in one buffer, which is written out once it reaches this size, so the
// output costs a few large writes rather than one write per entry.
constexpr size_t OUTPUT_BLOCK = 64 * 1024;

// Builds one field in the export form: "NAME=value\n" when the value has no line feed, otherwise
// the name line, the value's length as eight bytes lowest first, the value and a line feed; for
// example a three-byte value gives a length of 3 followed by seven zero bytes.
std::string Field(const std::string& name, const std::string& value)
{
    if (value.find('\n') == std::string::npos) {
        return name + "=" + value + "\n";
    }
    std::string out = name + "\n";
    uint64_t length = value.size();
    // Byte i is (length >> 8*i) & 0xff, so the least significant byte is written first.
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    }
    return out + value + "\n";
}

// Four entries as journald records them: sshd over syslog, a unit's
// message from systemd, the kernel, a service's standard output (with a
// line feed, so in the binary form).
const std::string& Mix()
{
    // The lambda runs once, on the first call, and the static keeps the built text for every later
    // call.
    static const std::string text = [] {
        const std::string common =
            Field("__REALTIME_TIMESTAMP", "1714000000017041") + Field("__MONOTONIC_TIMESTAMP", "3600017041") +
            Field("_BOOT_ID", "5b7a3c1f0e9d4a6b8c2d1e0f9a8b7c6d") + Field("_MACHINE_ID", "0f1e2d3c4b5a69788796a5b4c3d2e1f0") +
            Field("_HOSTNAME", "web-frontend-07");
        // The four cursors differ only in their i= part.
        auto cursor = [](int i) {
            return Field("__CURSOR", "s=a1b2c3d4e5f60718293a4b5c6d7e8f90;i=" + std::to_string(i) +
                                         ";b=5b7a3c1f0e9d4a6b8c2d1e0f9a8b7c6d;m=d693e691;t=616dfb9256291;x=35bf992dc9e9c616");
        };
        std::string all;
        // The extra "\n" after the last field is the empty line that closes an entry in the export
        // form.
        all += cursor(1) + common + Field("PRIORITY", "6") + Field("SYSLOG_FACILITY", "10") +
               Field("SYSLOG_IDENTIFIER", "sshd") + Field("SYSLOG_PID", "40809") + Field("_TRANSPORT", "syslog") +
               Field("_PID", "40809") + Field("_UID", "0") + Field("_GID", "0") + Field("_COMM", "sshd") +
               Field("_EXE", "/usr/sbin/sshd") + Field("_CMDLINE", "sshd: backup [priv]") +
               Field("_SYSTEMD_UNIT", "ssh.service") + Field("_SYSTEMD_CGROUP", "/system.slice/ssh.service") +
               Field("MESSAGE", "Connection closed by authenticating user backup 203.0.113.8 port 55546 [preauth]") +
               Field("_SOURCE_REALTIME_TIMESTAMP", "1714000000017023") + "\n";
        all += cursor(2) + common + Field("PRIORITY", "6") + Field("SYSLOG_FACILITY", "3") +
               Field("SYSLOG_IDENTIFIER", "systemd") + Field("_TRANSPORT", "journal") + Field("_PID", "1") +
               Field("_UID", "0") + Field("_GID", "0") + Field("_COMM", "systemd") +
               Field("_EXE", "/usr/lib/systemd/systemd") + Field("_CMDLINE", "/sbin/init") +
               Field("_SYSTEMD_CGROUP", "/init.scope") + Field("UNIT", "logrotate.service") +
               Field("CODE_FILE", "src/core/unit.c") + Field("CODE_LINE", "5553") +
               Field("MESSAGE_ID", "7ad2d189f7e94e70a38c781354912448") +
               Field("MESSAGE", "logrotate.service: Deactivated successfully.") + "\n";
        all += cursor(3) + common + Field("PRIORITY", "4") + Field("SYSLOG_FACILITY", "0") +
               Field("SYSLOG_IDENTIFIER", "kernel") + Field("_TRANSPORT", "kernel") +
               Field("_SOURCE_MONOTONIC_TIMESTAMP", "3599991234") +
               Field("MESSAGE", "[UFW BLOCK] IN=eth0 OUT= MAC=52:54:00:12:34:56 SRC=198.51.100.7 DST=10.0.0.7 LEN=60 "
                                "TOS=0x00 PROTO=TCP SPT=40112 DPT=23") +
               "\n";
        // This entry's MESSAGE holds a line feed, so Field writes it in the binary length-prefixed
        // form and the parser's binary path is measured too.
        all += cursor(4) + common + Field("PRIORITY", "6") + Field("SYSLOG_FACILITY", "3") +
               Field("SYSLOG_IDENTIFIER", "nginx") + Field("_TRANSPORT", "stdout") + Field("_PID", "5135") +
               Field("_UID", "33") + Field("_GID", "33") + Field("_COMM", "nginx") + Field("_EXE", "/usr/sbin/nginx") +
               Field("_CMDLINE", "nginx: worker process") + Field("_SYSTEMD_UNIT", "nginx.service") +
               Field("_SYSTEMD_CGROUP", "/system.slice/nginx.service") +
               Field("MESSAGE", "upstream timed out (110: Connection timed out)\nclient: 192.0.2.9") + "\n";
        return all;
    }();
    return text;
}

// Must equal the number of entries Mix builds; BM_ParseExport and BM_ParseAndFormat use it to
// count items.
constexpr int MIX_ENTRIES = 4;

void BM_ParseExport(benchmark::State& state)
{
    const std::string& mix = Mix();
    for (auto _ : state) {
        // A new parser each iteration starts with no leftover state, and the whole mix goes in one
        // Feed call.
        JournalExportParser parser;
        int entries = 0;
        parser.Feed(mix.data(), mix.size(), [&entries](const JournalEntry&) { ++entries; });
        // Any count other than four means the mix was not parsed as four entries, so the figures
        // would mean nothing.
        if (entries != MIX_ENTRIES) {
            state.SkipWithError("the mix did not parse");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MIX_ENTRIES);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}
BENCHMARK(BM_ParseExport);

void BM_FormatJournalLine(benchmark::State& state)
{
    std::vector<JournalEntry> entries;
    JournalExportParser parser;
    // Parsing happens once, before the timed loop, and each entry is copied out so that only
    // FormatJournalLine is timed.
    parser.Feed(Mix().data(), Mix().size(), [&entries](const JournalEntry& entry) { entries.push_back(entry); });
    const std::string host = "localhost";
    std::string line;
    for (auto _ : state) {
        for (const JournalEntry& entry : entries) {
            // The same line string is reused for every call; a false result means the entry gave
            // no line.
            if (!FormatJournalLine(entry, host, line)) {
                state.SkipWithError("an entry of the mix gave no line");
                return;
            }
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
}
BENCHMARK(BM_FormatJournalLine);

// Both, as the journal source runs them: each entry's line made in the sink.
void BM_ParseAndFormat(benchmark::State& state)
{
    const std::string& mix = Mix();
    const std::string host = "localhost";
    std::string line;
    for (auto _ : state) {
        JournalExportParser parser;
        parser.Feed(mix.data(), mix.size(), [&](const JournalEntry& entry) {
            (void)FormatJournalLine(entry, host, line);
            benchmark::DoNotOptimize(line.data());
        });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MIX_ENTRIES);
}
BENCHMARK(BM_ParseAndFormat);

// Loops because write(2) may write fewer bytes than asked; out is cleared on success and on
// failure alike, so the buffer does not keep growing after an error.
bool WriteOut(std::string& out)
{
    size_t done = 0;
    while (done < out.size()) {
        ssize_t wrote = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (wrote < 0) {
            perror("write");
            out.clear();
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    out.clear();
    return true;
}

int Lines(const char* path)
{
    // Without a path the export form is read from standard input.
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (fd < 0) {
        perror(path);
        return 2;
    }
    // The buffer starts as "localhost" with the rest zeroed, and gethostname is given one byte
    // less than its size, so the last byte stays zero and the name is terminated even if cut
    // short.
    char hostName[256] = "localhost";
    (void)gethostname(hostName, sizeof(hostName) - 1);
    const std::string host = hostName;
    JournalExportParser parser;
    std::string line;
    std::string out;
    // Turns false at the first failed write; the && then skips every later WriteOut.
    bool written = true;
    auto sink = [&](const JournalEntry& entry) {
        if (FormatJournalLine(entry, host, line)) {
            out += line;
            out += '\n';
        }
        // The size is checked after each entry, so the buffer passes OUTPUT_BLOCK by at most one
        // line before it is written.
        if (out.size() >= OUTPUT_BLOCK) {
            written = written && WriteOut(out);
        }
    };
    std::vector<char> block(READ_BLOCK);
    ssize_t got;
    // One parser takes every block in turn, so an entry that straddles two blocks reaches it over
    // two Feed calls; the loop ends at end of file (0) or on a read error (-1).
    while ((got = read(fd, block.data(), block.size())) > 0) {
        // A false Feed means the bytes do not follow the export form, and the command exits with
        // status 2.
        if (!parser.Feed(block.data(), static_cast<size_t>(got), sink)) {
            fprintf(stderr, "journal_bench: the input breaks the export form\n");
            return 2;
        }
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    // Reached with got negative only when read(2) failed, rather than at end of file.
    if (got < 0) {
        perror("read");
        return 2;
    }
    // Writes whatever is left below OUTPUT_BLOCK and exits with 2 if this or any earlier write
    // failed.
    return written && WriteOut(out) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The --lines mode is checked before benchmark::Initialize, so the library never sees it as
    // one of its options.
    if (argc >= 2 && strcmp(argv[1], "--lines") == 0) {
        return Lines(argc >= 3 ? argv[2] : nullptr);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
