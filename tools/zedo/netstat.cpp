// zedo netstat: the kernel's socket tables, one tab-separated line per
// socket, optionally with the process that holds each socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame.h"
#include "host_control.h"
#include "utils/file/my_dir.h"
#include "utils/file/netstat.h"

namespace {

struct Table {
    const char* proto;
    bool tcp;
    bool ipv6;
    bool (*read)(std::vector<SocketRecord>&, const bool*);
    const char* counter;  // its line in /proc/net/sockstat or sockstat6
};

const Table kTables[] = {
    {"tcp", true, false, GetTcpSockets, "TCP:"},
    {"udp", false, false, GetUdpSockets, "UDP:"},
    {"tcp6", true, true, GetTcp6Sockets, "TCP6:"},
    {"udp6", false, true, GetUdp6Sockets, "UDP6:"},
};

constexpr size_t kMaxReserve = 1 << 18;

// How many lines a table is about to have, from the kernel's socket
// counters: sockets in use plus those in TIME_WAIT (counted on the TCP line
// for both families). Reserving that much up front spares a large table the
// copies and fresh pages of a growing vector. 0 when unknown.
size_t TableSizeHint(const Table& table)
{
    size_t hint = 0;
    for (const char* path : {"/proc/net/sockstat", "/proc/net/sockstat6"}) {
        FILE* file = fopen(path, "re");
        if (file == nullptr) {
            continue;
        }
        char line[256];
        while (fgets(line, sizeof(line), file) != nullptr) {
            size_t keyLength = strlen(table.counter);
            if (strncmp(line, table.counter, keyLength) != 0) {
                continue;
            }
            unsigned long inUse = 0;
            unsigned long timeWait = 0;
            const char* found = strstr(line, " inuse ");
            if (found != nullptr) {
                inUse = strtoul(found + 7, nullptr, 10);
            }
            found = strstr(line, " tw ");
            if (found != nullptr) {
                timeWait = strtoul(found + 4, nullptr, 10);
            }
            hint = std::max(hint, static_cast<size_t>(inUse + timeWait));
        }
        fclose(file);
    }
    return std::min(hint + hint / 8 + 16, kMaxReserve);
}

struct TableRecords {
    const Table* table;
    std::vector<SocketRecord> records;
};

// Lines of output gathered in a block and written a block at a time.
class Output {
public:
    ~Output() { Flush(); }
    void Text(const char* text, size_t length)
    {
        if (used + length > sizeof(block)) {
            Flush();
        }
        if (length > sizeof(block)) {
            Write(text, length);
            return;
        }
        memcpy(block + used, text, length);
        used += length;
    }
    void Text(const std::string& text) { Text(text.data(), text.size()); }
    void Char(char c) { Text(&c, 1); }
    void Number(uint64_t value)
    {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* p = end;
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        Text(p, static_cast<size_t>(end - p));
    }
    void Flush()
    {
        if (used != 0) {
            Write(block, used);
            used = 0;
        }
    }

private:
    // After a failed write (reported once) the rest is dropped.
    void Write(const char* text, size_t length)
    {
        if (!failed && fwrite(text, 1, length, stdout) != length) {
            failed = true;
            (void)zedo::OutputFailed();
        }
    }

    bool failed = false;
    char block[1 << 16];
    size_t used = 0;
};

// Owners of the listed sockets: the process scan stops reading descriptors
// once every inode is attributed. Inode 0 (a socket without a file, such as
// one in TIME_WAIT) belongs to no process and is not asked for.
bool FindOwners(const std::vector<TableRecords>& tables, ProcessSocketIndex& index)
{
    index.scanAll = false;
    for (const TableRecords& t : tables) {
        for (const SocketRecord& r : t.records) {
            if (r.inode != 0) {
                index.pendingInodes.insert(static_cast<int64_t>(r.inode));
            }
        }
    }
    return ScanAllProcesses(index, 0, nullptr);
}

// Processes whose sockets the scan could not see, counted by reason. A
// socket left without an owner may belong to one of them.
struct Unreadable {
    size_t processes = 0;
    std::map<int, size_t> reasons;  // errno -> processes

    void Add(int why)
    {
        ++processes;
        ++reasons[why];
    }
    // "Permission denied: 2, Too many open files: 30"
    std::string Text() const
    {
        std::string text;
        for (const auto& reason : reasons) {
            text += (text.empty() ? "" : ", ") + std::string(strerror(reason.first)) + ": " +
                    std::to_string(reason.second);
        }
        return text;
    }
};

bool IsPidName(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// Called when some inodes are still pending after the scan. Until the end of
// the scan an inode was pending, so it opened the descriptor directory of
// every process it recorded: a recorded process without an inode set is one
// whose directory could not be opened. A process the scan did not record at
// all had an executable link it could not read; a kernel thread (no link) or
// a process gone since holds no socket. Each suspect is looked at once more
// to tell a vanished process from an unreadable one and to name the reason.
Unreadable FindUnreadableProcesses(const ProcessSocketIndex& index)
{
    Unreadable unreadable;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        unreadable.Add(errno);
        return unreadable;
    }
    while (struct dirent* entry = readdir(proc)) {
        if (!IsPidName(entry->d_name)) {
            continue;
        }
        int64_t pid = strtoll(entry->d_name, nullptr, 10);
        std::string base = std::string("/proc/") + entry->d_name;
        if (index.exePaths.count(pid) == 0) {
            char target[16];
            if (readlink((base + "/exe").c_str(), target, sizeof(target)) < 0 && errno != ENOENT) {
                unreadable.Add(errno);
            }
            continue;
        }
        if (index.processInodes.count(pid) != 0) {
            continue;
        }
        int fd = open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)close(fd);
            unreadable.Add(EAGAIN);  // readable now, but not during the scan
        } else if (errno != ENOENT) {
            unreadable.Add(errno);
        }
    }
    (void)closedir(proc);
    return unreadable;
}

// Sockets whose owner stayed unknown while some process could not be read:
// their "-" may hide a process, so the answer is incomplete.
int ReportUnknownOwners(const ProcessSocketIndex& index, bool scanned)
{
    if (index.pendingInodes.empty()) {
        return zedo::EXIT_OK;
    }
    Unreadable unreadable;
    if (!scanned) {
        unreadable.Add(errno != 0 ? errno : EIO);
    } else {
        unreadable = FindUnreadableProcesses(index);
    }
    if (unreadable.processes == 0) {
        return zedo::EXIT_OK;  // no process hides them: they have none
    }
    if (!scanned) {
        return zedo::Report(zedo::EXIT_NEGATIVE, "owners unknown: /proc: %s; every owner is shown as \"-\"",
                            unreadable.Text().c_str());
    }
    return zedo::Report(zedo::EXIT_NEGATIVE,
                        "%zu sockets without a known owner while %zu processes could not be read (%s); "
                        "those owners are shown as \"-\"",
                        index.pendingInodes.size(), unreadable.processes, unreadable.Text().c_str());
}

void PrintOwner(const ProcessSocketIndex& index, uint64_t inode, Output& out)
{
    auto owner = index.inodeOwners.find(static_cast<int64_t>(inode));
    if (inode == 0 || owner == index.inodeOwners.end()) {
        out.Text("\t-\t-", 4);
        return;
    }
    auto exe = index.exePaths.find(owner->second);
    out.Char('\t');
    out.Number(static_cast<uint64_t>(owner->second));
    out.Char('\t');
    if (exe == index.exePaths.end()) {
        out.Char('-');
    } else {
        out.Text(exe->second);
    }
}

void Print(const std::vector<TableRecords>& tables, const ProcessSocketIndex* owners)
{
    static Output out;  // a 64 KiB block: not on the stack
    for (const TableRecords& t : tables) {
        const size_t protoLength = strlen(t.table->proto);
        for (const SocketRecord& r : t.records) {
            out.Text(t.table->proto, protoLength);
            out.Char('\t');
            out.Text(r.localIp);
            out.Char('\t');
            out.Number(ntohs(r.localPort));
            out.Char('\t');
            out.Text(r.remoteIp);
            out.Char('\t');
            out.Number(ntohs(r.remotePort));
            out.Char('\t');
            out.Number(r.state);
            out.Char('\t');
            out.Number(r.inode);
            if (owners != nullptr) {
                PrintOwner(*owners, r.inode, out);
            }
            out.Char('\n');
        }
    }
    out.Flush();
}

int NetstatMain(int argc, char** argv)
{
    bool tcp = false;
    bool udp = false;
    bool ipv4 = false;
    bool ipv6 = false;
    bool processes = false;
    zedo::ArgParser parser("zedo netstat [-tu46p] [--cpu-ceiling PERCENT]",
                           "Reads the kernel socket tables and prints one line per socket, tab-separated:\n"
                           "proto (tcp|udp|tcp6|udp6), local address, local port, remote address, remote port,\n"
                           "state (decimal), inode; with -p also the pid and executable of the process\n"
                           "holding the socket (\"-\" when not found). Default: all four tables.\n"
                           "With -p, exit 1 when a socket's owner is unknown because some process could not be\n"
                           "read (permissions, descriptor limit): every line is printed, such owners as \"-\",\n"
                           "and one line on standard error says how many.\n"
                           "A missing IPv6 table (IPv6 switched off) lists nothing; an IPv4 table that\n"
                           "cannot be read is an I/O error (exit 2). No pacing unless --cpu-ceiling sets one.");
    parser.Flag("-t, --tcp", &tcp, "TCP tables");
    parser.Flag("-u, --udp", &udp, "UDP tables");
    parser.Flag("-4, --ipv4", &ipv4, "IPv4 tables");
    parser.Flag("-6, --ipv6", &ipv6, "IPv6 tables");
    parser.Flag("-p, --processes", &processes, "show the pid and executable holding each socket");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    if (!tcp && !udp) {
        tcp = udp = true;
    }
    if (!ipv4 && !ipv6) {
        ipv4 = ipv6 = true;
    }
    std::vector<TableRecords> tables;
    bool ioError = false;
    for (const Table& table : kTables) {
        if ((table.tcp ? !tcp : !udp) || (table.ipv6 ? !ipv6 : !ipv4)) {
            continue;
        }
        tables.push_back({&table, {}});
        tables.back().records.reserve(TableSizeHint(table));
        if (!table.read(tables.back().records, nullptr) && !table.ipv6) {
            zedo::ReportPath(zedo::EXIT_USAGE, std::string("/proc/net/") + table.proto, errno);
            ioError = true;
        }
    }
    ProcessSocketIndex owners;
    bool scanned = true;
    if (processes) {
        errno = 0;
        scanned = FindOwners(tables, owners);
    }
    int scanErrno = errno;
    Print(tables, processes ? &owners : nullptr);
    if (ioError) {
        return zedo::EXIT_USAGE;
    }
    errno = scanErrno;
    return processes ? ReportUnknownOwners(owners, scanned) : zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"netstat", "socket tables, optionally with their processes", NetstatMain,
                                 zedo::ANSWER_COMMAND};
