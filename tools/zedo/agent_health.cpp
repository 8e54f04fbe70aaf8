/*
 * Answers health questions over a Unix socket and turns health reports into JSON and text.
 * HealthServer::Open readies the socket's directory, clears a socket left by a dead agent, binds
 * with a narrowed mode, listens, and then starts a serving thread. Publish swaps in a new report
 * under the mutex and bumps a version. On the serving thread, Serve accepts one connection at a
 * time, checks the peer's credentials, and sends JSON that is rebuilt only when the version has
 * changed. AskHealth is the asking side: it connects, reads until the agent closes, and is bounded
 * by a deadline and a size cap. ParseHealthJson reads strictly what HealthJson writes.
 */
#include "agent_health.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>

#include "host_control.h"

namespace zedo {
namespace {

using Clock = std::chrono::steady_clock;

// Users named in the log when refused; past that a refusal is only counted,
// so that a host with many users cannot make the agent's memory grow.
constexpr size_t kMaxLoggedRefusedUsers = 256;
// A /proc/<pid>/status text is read up to this size (its "Groups:" line
// may hold 65536 group ids).
constexpr size_t kMaxStatusBytes = 1 << 20;
// After accept fails for want of a resource, the server waits this long
// before trying again instead of spinning.
constexpr int kAcceptBackOffMs = 100;

// ---- JSON ---------------------------------------------------------------------

Json::Value QueueJson(const HealthQueue& queue)
{
    // Uses the same four member names that ReadQueue reads back, each as an unsigned 64-bit
    // number.
    Json::Value value(Json::objectValue);
    value["queued"] = Json::UInt64(queue.queued);
    value["published"] = Json::UInt64(queue.published);
    value["dropped"] = Json::UInt64(queue.dropped);
    value["spooledBytes"] = Json::UInt64(queue.spooledBytes);
    return value;
}

// The member name of an object; null when it has none.
const Json::Value* Find(const Json::Value& object, const char* name)
{
    // Uses the length-taking overload of find, which returns null for an absent member instead of
    // adding one as operator[] would.
    return object.find(name, name + strlen(name));
}

bool ReadUInt64(const Json::Value& object, const char* name, uint64_t& out)
{
    const Json::Value* value = Find(object, name);
    // A member that is present but of another type, such as a string "5" or a negative number,
    // fails just as a missing one does.
    if (value == nullptr || !value->isUInt64()) {
        return false;
    }
    out = value->asUInt64();
    return true;
}

bool ReadString(const Json::Value& object, const char* name, std::string& out)
{
    const Json::Value* value = Find(object, name);
    if (value == nullptr || !value->isString()) {
        return false;
    }
    out = value->asString();
    return true;
}

bool ReadBool(const Json::Value& object, const char* name, bool& out)
{
    const Json::Value* value = Find(object, name);
    if (value == nullptr || !value->isBool()) {
        return false;
    }
    out = value->asBool();
    return true;
}

// The member name of object when it is of the kind wanted; null otherwise.
const Json::Value* Member(const Json::Value& object, const char* name, Json::ValueType kind)
{
    const Json::Value* value = Find(object, name);
    return value != nullptr && value->type() == kind ? value : nullptr;
}

bool ReadQueue(const Json::Value& queues, const char* name, HealthQueue& queue)
{
    // The whole queue fails if it is missing, is not an object, or lacks any one of the four
    // counters. Counters read before the failure stay in queue, but ReadReport then fails and the
    // caller drops the partial report.
    const Json::Value* value = Member(queues, name, Json::objectValue);
    return value != nullptr && ReadUInt64(*value, "queued", queue.queued) &&
           ReadUInt64(*value, "published", queue.published) && ReadUInt64(*value, "dropped", queue.dropped) &&
           ReadUInt64(*value, "spooledBytes", queue.spooledBytes);
}

bool ReadSource(const Json::Value& value, HealthSource& source)
{
    // path, offset, size and lag are required. readable and lost are optional and default to true
    // and 0, but each must have the right type when present.
    if (!value.isObject() || !ReadString(value, "path", source.path) || !ReadUInt64(value, "offset", source.offset) ||
        !ReadUInt64(value, "size", source.size) || !ReadUInt64(value, "lag", source.lag)) {
        return false;
    }
    source.readable = true;
    source.lost = 0;
    return (Find(value, "readable") == nullptr || ReadBool(value, "readable", source.readable)) &&
           (Find(value, "lost") == nullptr || ReadUInt64(value, "lost", source.lost));
}

bool ReadReport(const Json::Value& root, HealthReport& out)
{
    const Json::Value* broker = Member(root, "broker", Json::objectValue);
    const Json::Value* queues = Member(root, "queues", Json::objectValue);
    const Json::Value* sources = Member(root, "sources", Json::arrayValue);
    const Json::Value* problems = Member(root, "problems", Json::arrayValue);
    const Json::Value* uptime = Find(root, "uptimeSeconds");
    std::string state;
    // All of these are required. uptimeSeconds must be a signed 64-bit integer, so a negative
    // uptime is accepted.
    if (broker == nullptr || queues == nullptr || sources == nullptr || problems == nullptr || uptime == nullptr ||
        !uptime->isInt64() || !ReadString(root, "state", state)) {
        return false;
    }
    if (!ReadString(*broker, "address", out.brokerAddress) || !ReadBool(*broker, "up", out.brokerUp) ||
        !ReadQueue(*queues, "event", out.event) || !ReadQueue(*queues, "syslog", out.syslog)) {
        return false;
    }
    out.uptimeSeconds = uptime->asInt64();
    // auth may be absent, leaving out.auth empty, but if present it must be a string.
    if (Find(root, "auth") != nullptr && !ReadString(root, "auth", out.auth)) {
        return false;
    }
    for (const Json::Value& item : *sources) {
        HealthSource source;
        if (!ReadSource(item, source)) {
            return false;
        }
        out.sources.push_back(std::move(source));
    }
    for (const Json::Value& item : *problems) {
        if (!item.isString()) {
            return false;
        }
        out.problems.push_back(item.asString());
    }
    // The state must agree with the problems, as HealthJson derives it: "ok" only with no
    // problems, "degraded" only with some. Any other state string is rejected.
    return (state == "ok" && out.problems.empty()) || (state == "degraded" && !out.problems.empty());
}

// ---- text ---------------------------------------------------------------------

std::string Uptime(long long seconds)
{
    // Below a minute only seconds are shown, e.g. 45 gives "45s". Above that, a unit is printed
    // once any larger unit has been, so zeros in the middle stay: 3605 gives "1h 0m 5s" and 90000
    // gives "1d 1h 0m 0s".
    if (seconds < 60) {
        return std::to_string(seconds) + "s";
    }
    static const struct {
        long long size;
        const char* unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    std::string text;
    for (const auto& u : units) {
        long long count = seconds / u.size;
        seconds %= u.size;
        if (count > 0 || !text.empty()) {
            text += (text.empty() ? "" : " ") + std::to_string(count) + u.unit;
        }
    }
    return text;
}

std::string Padded(const std::string& text, size_t width)
{
    // Right-aligns a value. A value wider than width is returned whole, not cut, and the row
    // simply grows.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string PaddedRight(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A row of label-value pairs whose values line up with the same column of
// the other rows: widths[i] is the widest value of column i.
std::string Row(const std::vector<std::pair<const char*, std::string>>& cells, const std::vector<size_t>& widths)
{
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i) {
        // Two spaces separate cells, and each value is right-aligned to its column. For example,
        // cells {queued "3"}, {published "120"} with widths {2, 3} give "queued  3  published
        // 120".
        row += (i == 0 ? "" : "  ") + std::string(cells[i].first) + " " + Padded(cells[i].second, widths[i]);
    }
    return row;
}

std::vector<std::pair<const char*, std::string>> QueueCells(const HealthQueue& q)
{
    return {{"queued", std::to_string(q.queued)},
            {"published", std::to_string(q.published)},
            {"dropped", std::to_string(q.dropped)},
            {"spooled", std::to_string(q.spooledBytes)}};
}

std::vector<std::pair<const char*, std::string>> SourceCells(const HealthSource& s)
{
    return {{"offset", std::to_string(s.offset)}, {"size", std::to_string(s.size)}, {"lag", std::to_string(s.lag)}};
}

void Widen(std::vector<size_t>& widths, const std::vector<std::pair<const char*, std::string>>& cells)
{
    // Grows widths to the longer row and keeps the widest value per column. Every row must be
    // widened before any of them is printed, or the columns do not line up.
    widths.resize(std::max(widths.size(), cells.size()), 0);
    for (size_t i = 0; i < cells.size(); ++i) {
        widths[i] = std::max(widths[i], cells[i].second.size());
    }
}

std::string Line(const char* label, const std::string& value)
{
    // The label is padded to 9 columns. The longest labels ("sources", "problem") have 7
    // characters, so at least two blanks stay before the value.
    return PaddedRight(label, 9) + value + "\n";
}

// ---- socket helpers ---------------------------------------------------------

bool SocketAddress(const std::string& path, sockaddr_un& address, std::string& error)
{
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=. An embedded NUL would silently cut
    // the path short.
    if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
        error = path.empty() ? "empty socket path"
                             : "socket path longer than " + std::to_string(sizeof(address.sun_path) - 1) + " bytes";
        return false;
    }
    // No NUL is written here: the zeroing of address above leaves one after the copied bytes.
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

std::string Reason(const std::string& what, int error)
{
    return what + ": " + strerror(error);
}

std::string DirectoryOf(const std::string& path)
{
    // For example, "/run/zedo/status.sock" gives "/run/zedo", "/status.sock" gives "/", and
    // "status.sock" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's directory: an existing one is used as it stands; a missing
// one (only the last component) is made with exactly STATUS_DIRECTORY_MODE,
// whatever the umask.
bool MakeDirectory(const std::string& directory, std::string& error)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as an existing directory.
    if (stat(directory.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error = directory + ": not a directory";
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        error = Reason(directory, errno);
        return false;
    }
    // Only the last component is made: a missing parent makes mkdir fail with ENOENT, which is
    // reported.
    if (mkdir(directory.c_str(), STATUS_DIRECTORY_MODE) != 0) {
        if (errno == EEXIST) {
            // Another process made it between the stat and the mkdir, so it is checked again as an
            // existing one.
            return MakeDirectory(directory, error);
        }
        error = Reason("cannot make " + directory, errno);
        return false;
    }
    UniqueFd made(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdir's mode is reduced by the umask; fchmod on the new directory sets exactly
    // STATUS_DIRECTORY_MODE.
    if (!made || fchmod(made.Get(), STATUS_DIRECTORY_MODE) != 0) {
        error = Reason("cannot set the mode of " + directory, errno);
        return false;
    }
    return true;
}

// An existing file at path: a socket nobody listens on (an agent that died)
// is removed; a live socket or anything else stays, and is an error.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& address, std::string& error)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at path counts as "not a socket" and is left
    // alone.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = Reason(path, errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + ": exists and is not a socket";
        return false;
    }
    // The probe is non-blocking, so connect reports at once instead of waiting on a busy agent.
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        error = Reason("socket", errno);
        return false;
    }
    // A full backlog (EAGAIN) is a live agent too.
    if (connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN) {
        // An accepted connection means a listener is there, and the file is kept.
        error = path + ": another agent answers there";
        return false;
    }
    // Only ECONNREFUSED (a socket file nobody listens on) allows removal. Any other error, such as
    // EACCES, leaves the file in place and fails.
    if (errno != ECONNREFUSED) {
        error = Reason(path + ": cannot tell whether an agent answers there", errno);
        return false;
    }
    // ENOENT is accepted: the file went away between the probe and the unlink.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = Reason(path + ": cannot remove the socket left by an agent that is gone", errno);
        return false;
    }
    fprintf(stderr, "zedo agent: %s: replaced the socket left by an agent that is gone\n", path.c_str());
    return true;
}

// The whole of /proc/<pid>/status (up to kMaxStatusBytes); false when it
// cannot be read.
bool ReadProcessStatus(pid_t pid, std::string& text)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return false;
    }
    text.clear();
    char block[8192];
    // Reads until end of file. Reaching kMaxStatusBytes first returns false instead of a cut text,
    // so a partial Groups: line is never parsed.
    while (text.size() < kMaxStatusBytes) {
        ssize_t n = ReadRetry(fd.Get(), block, sizeof(block));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(block, static_cast<size_t>(n));
    }
    return false;
}

// The peer's supplementary groups: as the kernel recorded them at connect
// where it can say (SO_PEERGROUPS), else from /proc/<pid>/status.
bool PeerGroups(int connection, pid_t pid, std::vector<gid_t>& groups)
{
#ifdef SO_PEERGROUPS
    // Starts with room for 64 groups. On ERANGE the kernel stores the size it needs in size, so
    // the second attempt fits. Any other error, or a second ERANGE, falls back to /proc.
    groups.resize(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE) {
            break;
        }
        groups.resize(size / sizeof(gid_t));  // the kernel says how many it has
    }
#else
    (void)connection;
#endif
    // The fallback reads the groups of the pid that SO_PEERCRED gave. That process must still
    // exist and keep its groups for this to succeed.
    std::string status;
    return ReadProcessStatus(pid, status) && ParseStatusGroups(status, groups);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    // Clamps to the range 0 to 2^30 so the result fits poll's int timeout. A deadline already past
    // gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Sends all of text on a non-blocking connection, waiting at most
// HEALTH_WRITE_TIMEOUT_MS for the reader to take more and
// HEALTH_WRITE_TOTAL_MS in all; a slower reader loses its answer.
void SendBounded(int connection, const std::string& text)
{
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(HEALTH_WRITE_TOTAL_MS);
    // There are two bounds: a fixed total deadline, and an idle deadline that each successful send
    // renews.
    auto idleEnd = start + std::chrono::milliseconds(HEALTH_WRITE_TIMEOUT_MS);
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            idleEnd = Clock::now() + std::chrono::milliseconds(HEALTH_WRITE_TIMEOUT_MS);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes, or a real error such as EPIPE from a reader that closed, abandons the
        // answer. MSG_NOSIGNAL keeps EPIPE from raising SIGPIPE.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
        // Waits for room until the nearer deadline. If poll times out, the next send gets EAGAIN
        // again, left is then 0, and the answer is given up.
        int left = MillisecondsUntil(std::min(end, idleEnd));
        struct pollfd out = {connection, POLLOUT, 0};
        if (left <= 0 || (poll(&out, 1, left) < 0 && errno != EINTR)) {
            return;
        }
    }
}

}  // namespace

// ---- report forms -------------------------------------------------------------

std::string HealthJson(const HealthReport& report)
{
    Json::Value root(Json::objectValue);
    // The state is derived only from problems, which is the rule that ReadReport checks on the way
    // back.
    root["state"] = report.problems.empty() ? "ok" : "degraded";
    root["broker"]["address"] = report.brokerAddress;
    root["broker"]["up"] = report.brokerUp;
    root["queues"]["event"] = QueueJson(report.event);
    root["queues"]["syslog"] = QueueJson(report.syslog);
    // sources and problems are set to arrays explicitly, so empty lists are written as [] rather
    // than null. ReadReport requires arrays.
    Json::Value& sources = root["sources"] = Json::Value(Json::arrayValue);
    for (const HealthSource& s : report.sources) {
        Json::Value source(Json::objectValue);
        source["path"] = s.path;
        source["offset"] = Json::UInt64(s.offset);
        source["size"] = Json::UInt64(s.size);
        source["lag"] = Json::UInt64(s.lag);
        source["readable"] = s.readable;
        source["lost"] = Json::UInt64(s.lost);
        sources.append(std::move(source));
    }
    Json::Value& problems = root["problems"] = Json::Value(Json::arrayValue);
    for (const std::string& problem : report.problems) {
        problems.append(problem);
    }
    root["uptimeSeconds"] = Json::Int64(report.uptimeSeconds);
    // auth is left out when empty; ReadReport then leaves it empty too.
    if (!report.auth.empty()) {
        root["auth"] = report.auth;
    }

    // The writer is built once; the static local's initialisation is thread-safe. No indentation
    // gives one line of JSON, which Answer ends with a newline.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    return Json::writeString(builder, root);
}

std::string HealthText(const HealthReport& report)
{
    std::string text = Line("state", report.problems.empty() ? "ok" : "degraded");
    // Values taken from the report are passed through host::EscapeControlCharacters before they go
    // into the text. The same holds for auth, paths and problems below.
    std::string broker = report.brokerAddress.empty() ? "(none)" : host::EscapeControlCharacters(report.brokerAddress);
    text += Line("broker", broker + (report.brokerUp ? " up" : " down"));
    text += Line("uptime", Uptime(report.uptimeSeconds));
    if (!report.auth.empty()) {
        text += Line("auth", host::EscapeControlCharacters(report.auth));
    }

    // Both queue rows are widened before either is printed, so their counters align. For example,
    // event queued 3 and syslog queued 1200 give that column a width of 4.
    std::vector<size_t> widths;
    Widen(widths, QueueCells(report.event));
    Widen(widths, QueueCells(report.syslog));
    text += Line("event", Row(QueueCells(report.event), widths) + " bytes");
    text += Line("syslog", Row(QueueCells(report.syslog), widths) + " bytes");

    // With no sources, a single "sources none" line is printed and the two loops below add
    // nothing.
    if (report.sources.empty()) {
        text += Line("sources", "none");
    }
    size_t pathWidth = 0;
    // widths is reused for the source columns; the path column is measured on its escaped form,
    // since that is what is printed.
    widths.clear();
    std::vector<std::string> paths;
    for (const HealthSource& s : report.sources) {
        paths.push_back(host::EscapeControlCharacters(s.path));
        pathWidth = std::max(pathWidth, paths.back().size());
        Widen(widths, SourceCells(s));
    }
    for (size_t i = 0; i < report.sources.size(); ++i) {
        const HealthSource& s = report.sources[i];
        // Each path is left-aligned to the widest path. lost and unreadable are added only when
        // lost is non-zero or the file is unreadable.
        text += Line("source", PaddedRight(paths[i], pathWidth) + "  " + Row(SourceCells(s), widths) +
                                   (s.lost != 0 ? "  lost " + std::to_string(s.lost) : "") +
                                   (s.readable ? "" : "  unreadable"));
    }
    for (const std::string& problem : report.problems) {
        text += Line("problem", host::EscapeControlCharacters(problem));
    }
    return text;
}

bool ParseHealthJson(const std::string& text, HealthReport& report)
{
    // The reader is built once, in jsoncpp's strict mode.
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return b;
    }();
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // A valid JSON value that is not an object, such as [] or 5, is refused too.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
        return false;
    }
    // Reads into a fresh report and moves it out only on success, so a failed parse leaves the
    // caller's report untouched.
    HealthReport parsed;
    if (!ReadReport(root, parsed)) {
        return false;
    }
    report = std::move(parsed);
    return true;
}

bool ParseStatusGroups(const std::string& statusText, std::vector<gid_t>& groups)
{
    static const std::string kPrefix = "Groups:";
    std::istringstream lines(statusText);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first line that starts with "Groups:" is used. If there is no such line, the
        // result is false.
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) {
            continue;
        }
        std::istringstream words(line.substr(kPrefix.size()));
        std::vector<gid_t> found;
        std::string word;
        while (words >> word) {
            long long id = 0;
            // Each id must be all digits and at most 10 of them, which keeps stoll from
            // overflowing, and at most UINT32_MAX. For example, "Groups:\t4 24 27" gives {4, 24,
            // 27}, while "Groups: 4 x" fails. A Groups: line with no ids gives an empty list and
            // true.
            if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 10 ||
                (id = std::stoll(word)) > static_cast<long long>(UINT32_MAX)) {
                return false;
            }
            found.push_back(static_cast<gid_t>(id));
        }
        groups = std::move(found);
        return true;
    }
    return false;
}

// ---- asking -------------------------------------------------------------------

bool AskHealth(const std::string& path, int timeoutMs, std::string& answer, std::string& error)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string late = "no answer within " + std::to_string(timeoutMs) + " ms";
    sockaddr_un address;
    if (!SocketAddress(path, address, error)) {
        return false;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = Reason("socket", errno);
        return false;
    }
    // connect waits while the agent's backlog is full; the send timeout
    // bounds that wait.
    struct timeval bound = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    (void)setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    int connected;
    do {
        connected = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected != 0 && errno == EINTR && MillisecondsUntil(deadline) > 0);
    if (connected != 0) {
        // EAGAIN, EINPROGRESS and a last EINTR are reported as the deadline passing. Anything
        // else, such as ENOENT or ECONNREFUSED, means no agent is listening.
        error = errno == EAGAIN || errno == EINPROGRESS || errno == EINTR ? late : Reason("no agent answers", errno);
        return false;
    }
    answer.clear();
    char block[16384];
    // Reads until the agent closes the connection, which it does after one answer. Each wait is
    // bounded by the time left to the single deadline.
    for (;;) {
        struct pollfd in = {fd.Get(), POLLIN, 0};
        int ready = poll(&in, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            error = Reason("poll", errno);
            return false;
        }
        if (ready == 0) {
            error = late;
            return false;
        }
        ssize_t n = ReadRetry(fd.Get(), block, sizeof(block));
        if (n < 0) {
            error = Reason("cannot read the answer", errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        // The cap is checked before appending, so the answer never holds more than
        // HEALTH_ANSWER_MAX_BYTES.
        if (answer.size() + static_cast<size_t>(n) > HEALTH_ANSWER_MAX_BYTES) {
            error = "the answer is longer than " + std::to_string(HEALTH_ANSWER_MAX_BYTES) + " bytes";
            return false;
        }
        answer.append(block, static_cast<size_t>(n));
    }
    // The server closes without writing when it refuses a peer or cannot read its credentials, so
    // an empty answer is read as a refusal.
    if (answer.empty()) {
        error = "the agent closed the connection without an answer (this user may not ask)";
        return false;
    }
    return true;
}

// ---- server -----------------------------------------------------------------

HealthServer::HealthServer()
{
    // Until the first Publish, the report carries HEALTH_NOT_YET_REPORTED, so an early ask reads
    // "degraded".
    report.problems.push_back(HEALTH_NOT_YET_REPORTED);
}

HealthServer::~HealthServer()
{
    Close();
}

const std::string& HealthServer::Path() const
{
    return path;
}

bool HealthServer::Open(const std::string& socketPath, std::string& error)
{
    // A second Open while one listener is up fails and keeps the first socket.
    if (listener) {
        error = "already answering on " + path;
        return false;
    }
    sockaddr_un address;
    // The order matters: the path is checked first, then its directory is readied, then a dead
    // agent's socket is removed. Without the removal, bind would fail because the file exists.
    if (!SocketAddress(socketPath, address, error) || !MakeDirectory(DirectoryOf(socketPath), error) ||
        !ClearStaleSocket(socketPath, address, error)) {
        return false;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = Reason("socket", errno);
        return false;
    }
    // bind gives the file the socket's own mode less the umask: narrowed
    // first, the file is never wider than STATUS_SOCKET_MODE, not even
    // before the chmod below.
    if (fchmod(fd.Get(), STATUS_SOCKET_MODE) != 0) {
        error = Reason("cannot set the mode of the socket", errno);
        return false;
    }
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = Reason("cannot bind " + socketPath, errno);
        return false;
    }
    // path is set only once the file exists, so Close and RemoveSocketFile deal with this file
    // alone.
    path = socketPath;
    struct stat st;
    if (chmod(path.c_str(), STATUS_SOCKET_MODE) != 0 || lstat(path.c_str(), &st) != 0) {
        error = Reason("cannot set the mode of " + path, errno);
        (void)unlink(path.c_str());
        return false;
    }
    // The device and inode identify our file for later removal and group checks; the group is kept
    // as a fallback for SocketGroup.
    socketDevice = st.st_dev;
    socketInode = st.st_ino;
    socketGroup = st.st_gid;
    listener = std::move(fd);
    // The eventfd is how Close tells the serving thread to return.
    wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If listen or eventfd fails, Close removes the bound file. No thread has been started yet, so
    // there is nothing to join.
    if (listen(listener.Get(), SOMAXCONN) != 0 || !wake) {
        error = Reason(wake ? "cannot listen on " + path : "eventfd", errno);
        Close();
        return false;
    }
    try {
        // The thread starts last, because Serve polls both the listener and the eventfd.
        thread = std::thread(&HealthServer::Serve, this);
    } catch (const std::system_error& e) {
        error = std::string("cannot start the serving thread: ") + e.what();
        Close();
        return false;
    }
    return true;
}

void HealthServer::Publish(const HealthReport& next)
{
    // The copy is made outside the lock, so the lock is held only for a swap. The version bump
    // tells Answer to rebuild its JSON.
    HealthReport copy = next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::swap(report, copy);
        ++version;
    }
    // The previous report is freed here, outside the lock.
}

void HealthServer::Close()
{
    if (thread.joinable()) {
        uint64_t one = 1;
        (void)!write(wake.Get(), &one, sizeof(one));
        thread.join();
    }
    if (listener) {
        RemoveSocketFile();
        listener.Reset();
        // The number of refused connections is printed once, when the socket closes.
        uint64_t count = Refused();
        if (count > 0) {
            fprintf(stderr, "zedo agent: %s: %llu connections refused in all\n", path.c_str(),
                    static_cast<unsigned long long>(count));
        }
    }
    wake.Reset();
}

void HealthServer::RemoveSocketFile()
{
    // Another agent may have replaced the file since: only ours goes.
    struct stat st;
    // The file is removed only while it is still the same device and inode that Open bound.
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == socketDevice && st.st_ino == socketInode) {
        (void)unlink(path.c_str());
    }
}

void HealthServer::Serve()
{
    // Signals are for the agent's own threads to take.
    sigset_t all;
    // All signals are blocked here, so SIGHUP, the stop signals and the wake signal are taken by
    // the agent's other threads.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    struct pollfd watched[2] = {{wake.Get(), POLLIN, 0}, {listener.Get(), POLLIN, 0}};
    bool backOff = false;
    bool acceptFailureLogged = false;
    for (;;) {
        // During back-off only the eventfd is polled, with a 100 ms timeout. A failing accept is
        // then retried slowly, and Close still ends the thread at once.
        int ready = poll(watched, backOff ? 1 : 2, backOff ? kAcceptBackOffMs : -1);
        if (ready < 0 && errno != EINTR) {
            backOff = true;
            continue;
        }
        // The eventfd is checked first, so a stop request wins over waiting connections.
        if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
            return;
        }
        backOff = false;
        // A back-off timeout (ready 0) just returns to polling both descriptors with no timeout.
        if (ready <= 0 || watched[1].revents == 0) {
            continue;
        }
        // One connection is answered on this thread before the next poll. A slow reader holds up
        // the others at most as long as SendBounded allows.
        UniqueFd connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection) {
            Answer(connection.Get());
            continue;
        }
        // These errors are passing ones: the listener is non-blocking, and ECONNABORTED means the
        // peer left before accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        // Out of descriptors or memory: try again shortly, said once.
        if (!acceptFailureLogged) {
            fprintf(stderr, "zedo agent: %s: cannot accept a connection: %s (trying again every %d ms)\n",
                    path.c_str(), strerror(errno), kAcceptBackOffMs);
            acceptFailureLogged = true;
        }
        backOff = true;
    }
}

void HealthServer::Answer(int connection)
{
    struct ucred peer = {};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the peer's identity as of connect. If it cannot be read, the connection is
    // closed without an answer.
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return;
    }
    if (!MayAsk(connection, peer.uid, peer.gid, peer.pid)) {
        NoteRefusal(peer.uid, peer.pid);
        return;
    }
    HealthReport current;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The JSON is rebuilt only when a newer report has been published: the report is copied
        // under the lock and turned into JSON outside it. answer is only touched on the serving
        // thread.
        if (version != answerVersion) {
            current = report;
            answerVersion = version;
            changed = true;
        }
    }
    if (changed) {
        answer = HealthJson(current) + "\n";
    }
    // Once this returns, Serve's UniqueFd closes the connection, which gives the asker its end of
    // file.
    SendBounded(connection, answer);
}

gid_t HealthServer::SocketGroup() const
{
    // The group may have been changed since Open (chgrp by an administrator).
    struct stat st;
    // The current group of our own file is used. If the file is gone or was replaced, the group
    // seen at Open is used.
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == socketDevice && st.st_ino == socketInode) {
        return st.st_gid;
    }
    return socketGroup;
}

bool HealthServer::MayAsk(int connection, uid_t uid, gid_t gid, pid_t pid)
{
    // Root and the agent's own uid may always ask; after them the primary group, then the
    // supplementary groups.
    if (uid == 0 || uid == geteuid()) {
        return true;
    }
    gid_t group = SocketGroup();
    if (gid == group) {
        return true;
    }
    std::vector<gid_t> groups;
    // If the supplementary groups cannot be read, the peer is refused.
    return PeerGroups(connection, pid, groups) && std::find(groups.begin(), groups.end(), group) != groups.end();
}

void HealthServer::NoteRefusal(uid_t uid, pid_t pid)
{
    // Every refusal is counted. The counter is atomic, which is enough for a plain tally.
    refused.fetch_add(1, std::memory_order_relaxed);
    // Each uid is named once. After 256 distinct uids, one notice is printed and later refusals
    // are only counted.
    if (refusedUids.count(uid) != 0 || refusalsCapped) {
        return;
    }
    if (refusedUids.size() >= kMaxLoggedRefusedUsers) {
        fprintf(stderr, "zedo agent: %s: refused users from now on are counted, not named\n", path.c_str());
        refusalsCapped = true;
        return;
    }
    refusedUids.insert(uid);
    fprintf(stderr,
            "zedo agent: %s: refused uid %u (pid %d): only root, uid %u and group %u may ask (said once per uid)\n",
            path.c_str(), static_cast<unsigned>(uid), static_cast<int>(pid), static_cast<unsigned>(geteuid()),
            static_cast<unsigned>(SocketGroup()));
}

}  // namespace zedo
