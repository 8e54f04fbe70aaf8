// zedo status: selected fields of /proc/PID/status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "utils/file/status.h"

namespace {

// Pairs a --fields name with its mask bit. kFields sets both which names are accepted and the
// order in which fields are printed.
struct Field {
    const char* name;
    unsigned int bit;
};

const Field kFields[] = {
    {"name", STATUS_FIELD_NAME},
    {"ppid", STATUS_FIELD_PPID},
    {"uid", STATUS_FIELD_UID},
    {"gid", STATUS_FIELD_GID},
};

// Splits list at each comma and ORs each name's bit into mask. Any unknown piece fails the whole
// list, including the empty piece from "uid,,gid" or a trailing comma. A repeated name only sets
// its bit again. For example, "ppid,gid" gives STATUS_FIELD_PPID|STATUS_FIELD_GID.
bool ParseFields(const std::string& list, unsigned int& mask)
{
    mask = 0;
    size_t start = 0;
    // The loop ends through the break at the last piece or through a return. The <= test lets a
    // final piece start at the very end, which makes that piece empty and so rejected.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const Field& f : kFields) {
            if (name == f.name) {
                mask |= f.bit;
                known = true;
            }
        }
        if (!known) {
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return mask != 0;
}

// Joins the four ids in array order, comma-separated. For example, {1000,1000,1000,1000} gives
// "1000,1000,1000,1000".
std::string FourIds(const uint32_t ids[4])
{
    return std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(ids[2]) + "," +
           std::to_string(ids[3]);
}

std::string FormatField(unsigned int bit, const ProcessStatus& status)
{
    // Only bits from kFields reach this function, so the default case stands for gid.
    switch (bit) {
        case STATUS_FIELD_NAME:
            return std::string("name=") + status.name;
        case STATUS_FIELD_PPID:
            return "ppid=" + std::to_string(status.ppid);
        case STATUS_FIELD_UID:
            return "uid=" + FourIds(status.uid);
        default:
            return "gid=" + FourIds(status.gid);
    }
}

int StatusMain(int argc, char** argv)
{
    std::string fields;
    zedo::ArgParser parser("zedo status [--fields name,ppid,uid,gid] PID",
                           "Prints the selected fields of /proc/PID/status as\n"
                           "name=<name> ppid=<n> uid=<r,e,s,f> gid=<r,e,s,f> (default: all four).\n"
                           "Exit 1 when the process is gone, or when not every selected field was read (then\n"
                           "only the fields read are printed); one line on standard error says which.");
    parser.Value("--fields", &fields, "LIST", "comma-separated: name, ppid, uid, gid");
    std::vector<std::string> positional;
    int parsed = parser.Parse(argc, argv, &positional);
    if (parsed >= 0) {
        return parsed;
    }
    if (positional.size() != 1) {
        return parser.UsageError("expected one PID");
    }
    long long pid = 0;
    // Capping the PID at 0x7fffffff keeps the later static_cast<int> exact.
    if (!zedo::ParseInteger(positional[0], 1, 0x7fffffff, pid)) {
        return parser.UsageError("invalid PID: " + positional[0]);
    }
    unsigned int mask = STATUS_FIELD_NAME | STATUS_FIELD_PPID | STATUS_FIELD_UID | STATUS_FIELD_GID;
    if (!fields.empty() && !ParseFields(fields, mask)) {
        return parser.UsageError("invalid --fields: " + fields);
    }
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    // Tells a missing process (ENOENT, negative exit) apart from a status file that exists but
    // cannot be read (usage exit with the errno).
    if (access(path.c_str(), R_OK) != 0) {
        if (errno == ENOENT) {
            return zedo::Report(zedo::EXIT_NEGATIVE, "no process with pid %lld", pid);
        }
        return zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
    }
    ProcessStatus status{};
    // complete is false when not every field in mask could be read. The combined status is then
    // not printed from.
    bool complete = GetProcessStatus(static_cast<int>(pid), mask, status);
    std::string line;
    for (const Field& f : kFields) {
        if ((mask & f.bit) == 0) {
            continue;
        }
        // After a partial read, only the fields that can be read alone are shown.
        ProcessStatus single{};
        const ProcessStatus* source = &status;
        // Each selected field is retried on its own and left out if that read also fails. The
        // output still follows kFields order.
        if (!complete) {
            if (!GetProcessStatus(static_cast<int>(pid), f.bit, single)) {
                continue;
            }
            source = &single;
        }
        line += (line.empty() ? "" : " ") + FormatField(f.bit, *source);
    }
    if (!line.empty()) {
        printf("%s\n", line.c_str());
    }
    // The fields that were read have already been printed at this point. The exit is still
    // negative so callers can tell the output is partial.
    if (!complete) {
        return zedo::Report(zedo::EXIT_NEGATIVE, "%s: not every selected field could be read", path.c_str());
    }
    return zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"status", "fields of a process's status file", StatusMain,
                                 zedo::ANSWER_COMMAND};
