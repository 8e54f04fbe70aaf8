// zedo agent: the long-running agent a service runs. Follows the logs the
// settings name into the library, which publishes them through the
// message-queue proxy; keeps each log's place and the queues in the state
// directory; answers how it is doing on a Unix socket; speaks the service
// manager's notification protocol; reloads its settings on SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_health.h"
#include "common/basecomm/common/spool.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "followed_logs.h"
#include "frame.h"
#include "host_control.h"
#include "journal_follow.h"
#include "library_api.h"
#include "log_follow.h"
#include "log_shipper.h"
#include "loop_wake.h"
#include "platform/host_services.h"
#include "service_notify.h"
#include "utils/safeio/posix_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char DEFAULT_CONFIG[] = "/etc/zedo/agent.conf";
constexpr char DEFAULT_STATE_DIR[] = "/var/lib/zedo";
constexpr char DEFAULT_STATUS_SOCKET[] = "/run/zedo/status.sock";
constexpr char SPOOL_SUBDIRECTORY[] = "spool";
constexpr std::chrono::milliseconds HEALTH_PUBLISH_INTERVAL{100};
// With many files the report is made less often: it lists every file.
constexpr size_t HEALTH_MANY_FILES = 1000;
constexpr std::chrono::milliseconds HEALTH_PUBLISH_INTERVAL_MANY{2000};
// The places of every followed log, in the state directory.
constexpr char LOGS_STATE_NAME[] = "logs.state";

constexpr std::chrono::seconds STATUS_INTERVAL{5};
// Where a host keeps its authentication log; without either, auth = auto
// reads the journal's auth facilities (auth 4, authpriv 10).
const char* const AUTH_LOGS[] = {"/var/log/auth.log", "/var/log/secure"};
const char* const AUTH_MATCHES[] = {"SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"};

// The agent's settings, as the settings file and --set give them.
struct AgentSettings {
    std::string proxyIp;
    int proxyPort = Common::BaseComm::KAFKA_PROXY_PORT;
    std::string stateDir = DEFAULT_STATE_DIR;
    std::vector<std::string> follow;
    size_t maxOpenFiles = LOG_SET_MAX_OPEN_FILES;
    long long closeInactiveSeconds = LOG_SET_CLOSE_INACTIVE.count();
    uint64_t spoolMaxBytes = Common::BaseComm::SPOOL_MAX_BYTES_DEFAULT;
    std::string statusSocket = DEFAULT_STATUS_SOCKET;
    std::string auth = "auto";
    bool journal = false;                    // the journal is followed
    std::vector<std::string> journalMatches; // none: every entry
    bool journalForAuth = false;             // by auth = auto, not by the setting journal
    std::string authLog;                     // the file auth = auto took (added to follow)

    // Where the authentication events come from, as zedo health says it.
    std::string AuthSource() const
    {
        if (!authLog.empty()) {
            return authLog;
        }
        if (journalForAuth) {
            return "journal";
        }
        return auth == "off" ? "off" : journal ? "journal (the setting journal)" : "none";
    }

    // How the first line and the reload name the journal.
    std::string JournalName() const
    {
        std::string name = "journal";
        for (size_t i = 0; i < journalMatches.size(); ++i) {
            name += (i == 0 ? " (" : " ") + journalMatches[i];
        }
        return journalMatches.empty() ? name : name + ")";
    }

    std::string BrokerAddress() const
    {
        bool v6 = proxyIp.find(':') != std::string::npos;
        return (v6 ? "[" + proxyIp + "]" : proxyIp) + ":" + std::to_string(proxyPort);
    }
};

bool Setting(const char* key, std::string& value)
{
    value.clear();
    return GetAgentStringConfig(key, value) && !value.empty();
}

bool IsIpAddress(const std::string& text)
{
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool IsJournalMatch(const std::string& word)
{
    const size_t eq = word.find('=');
    if (eq == 0 || eq == std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < eq; ++i) {
        const char c = word[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// The setting journal: auth, all, or journal matches (FIELD=value, "+"
// between groups), handed to journalctl after "--".
bool ParseJournalSetting(const std::string& text, std::vector<std::string>& matches, std::string& error)
{
    std::istringstream stream(text);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) {
        words.push_back(word);
    }
    matches.clear();
    if (words.size() == 1 && words[0] == "auth") {
        matches.assign(std::begin(AUTH_MATCHES), std::end(AUTH_MATCHES));
        return true;
    }
    if (words.size() == 1 && words[0] == "all") {
        return true;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const bool plus = words[i] == "+";
        const bool placed = !plus || (i != 0 && i + 1 != words.size() && words[i - 1] != "+");
        if ((!plus && !IsJournalMatch(words[i])) || !placed) {
            error = "journal needs auth, all, or journal matches FIELD=value (FIELD of upper-case letters, digits "
                    "and _) with + between groups: " + words[i];
            return false;
        }
    }
    matches = words;
    return true;
}

// The host's authentication log: the first of AUTH_LOGS that exists.
// ZEDO_TEST_AUTH_LOGS (paths separated by blanks) stands in for AUTH_LOGS:
// a test seam; unset, the system's paths are looked at.
std::string FindAuthLog()
{
    std::vector<std::string> candidates(std::begin(AUTH_LOGS), std::end(AUTH_LOGS));
    if (const char* seam = getenv("ZEDO_TEST_AUTH_LOGS")) {
        std::istringstream words(seam);
        candidates.assign(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Reads every setting; false with the reason for the first that is wrong.
bool ReadSettings(AgentSettings& s, std::string& error)
{
    if (!Setting("mqproxyip", s.proxyIp)) {
        error = "no mqproxyip: set the proxy's address in the settings file ([agent] mqproxyip = ADDRESS) or "
                "with --set mqproxyip=ADDRESS";
        return false;
    }
    if (!IsIpAddress(s.proxyIp)) {
        error = "mqproxyip is not an IPv4 or IPv6 address: " + s.proxyIp;
        return false;
    }
    std::string text;
    long long number = 0;
    if (Setting("mqproxyport", text)) {
        if (!zedo::ParseInteger(text, 1, 65535, number)) {
            error = "mqproxyport needs a port number from 1 to 65535: " + text;
            return false;
        }
        s.proxyPort = static_cast<int>(number);
    }
    if (Setting("statedir", text)) {
        s.stateDir = text;
    }
    if (s.stateDir.empty() || s.stateDir[0] != '/') {
        error = "statedir needs an absolute path: " + s.stateDir;
        return false;
    }
    if (Setting("spoolmaxbytes", text)) {
        if (!zedo::ParseInteger(text, static_cast<long long>(Common::BaseComm::SPOOL_MAX_BYTES_MIN), 1LL << 50,
                                number)) {
            error = "spoolmaxbytes needs a number of bytes, at least 65536: " + text;
            return false;
        }
        s.spoolMaxBytes = static_cast<uint64_t>(number);
    }
    if (Setting("statussocket", text)) {
        s.statusSocket = text;
    }
    s.follow.clear();
    if (Setting("follow", text)) {
        std::istringstream words(text);
        std::string word;
        while (words >> word) {
            s.follow.push_back(word);
        }
    }
    if (Setting("maxopenfiles", text)) {
        if (!zedo::ParseInteger(text, 1, 1000000, number)) {
            error = "maxopenfiles needs a number from 1 to 1000000: " + text;
            return false;
        }
        s.maxOpenFiles = static_cast<size_t>(number);
    }
    if (Setting("closeinactive", text)) {
        if (!zedo::ParseInteger(text, 1, 86400 * 365, number)) {
            error = "closeinactive needs a number of seconds, at least 1: " + text;
            return false;
        }
        s.closeInactiveSeconds = number;
    }
    if (Setting("auth", text)) {
        if (text != "auto" && text != "off") {
            error = "auth needs auto or off: " + text;
            return false;
        }
        s.auth = text;
    }
    s.journal = false;
    s.journalForAuth = false;
    s.journalMatches.clear();
    s.authLog = s.auth == "auto" ? FindAuthLog() : "";
    if (!s.authLog.empty() && std::find(s.follow.begin(), s.follow.end(), s.authLog) == s.follow.end()) {
        s.follow.push_back(s.authLog);
    }
    if (Setting("journal", text)) {
        if (!ParseJournalSetting(text, s.journalMatches, error)) {
            return false;
        }
        s.journal = true;
    } else if (s.auth == "auto" && s.authLog.empty()) {
        s.journalMatches.assign(std::begin(AUTH_MATCHES), std::end(AUTH_MATCHES));
        s.journal = true;
        s.journalForAuth = true;
    }
    return true;
}

// A directory the agent keeps its state in: made 0700 when only its last
// component is missing, and taken only when it is a directory of the
// agent's own user that nobody else may write.
bool PrepareDirectory(const std::string& path, std::string& error)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = path + ": cannot be made: " + strerror(errno);
        return false;
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) {
        error = path + ": " + (errno == ELOOP ? "a symbolic link, not a directory" : strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = path + ": not owned by the agent's user (uid " + std::to_string(geteuid()) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": writable by others";
        return false;
    }
    if (faccessat(fd.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        error = path + ": cannot be written: " + strerror(errno);
        return false;
    }
    return true;
}

// The state file of a followed log in the state directory: its resolved
// path with "%" and "/" escaped, or a digest of it where that is too long.
std::string StateFileFor(const std::string& stateDir, const std::string& operand)
{
    std::string resolved;
    if (!zedo::ResolveFollowedPath(operand, resolved)) {
        resolved = operand;
    }
    std::string name;
    for (char c : resolved) {
        if (c == '%' || c == '/') {
            name += c == '%' ? "%25" : "%2F";
        } else {
            name += c;
        }
    }
    if (name.size() > 200) {
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a
        for (unsigned char c : resolved) {
            hash = (hash ^ c) * 1099511628211ULL;
        }
        char digest[17];
        snprintf(digest, sizeof(digest), "%016llx", static_cast<unsigned long long>(hash));
        name = std::string("long-") + digest;
    }
    return stateDir + "/" + name + ".state";
}

class Agent {
public:
    Agent(const zedo::Interface& api, AgentSettings settings, long long retrySeconds)
        : settings(std::move(settings)), shipper(api, ShipperSettingsOf(this->settings, retrySeconds))
    {
    }

    // Everything a run needs, checked before a line is read; exit code on
    // failure (said), -1 to go on.
    int Open()
    {
        std::string error;
        const std::string spoolDir = settings.stateDir + "/" + SPOOL_SUBDIRECTORY;
        if (!PrepareDirectory(settings.stateDir, error) || !PrepareDirectory(spoolDir, error)) {
            return zedo::Report(zedo::EXIT_USAGE, "state directory: %s", error.c_str());
        }
        if (!shipper.Init(error)) {
            return zedo::Report(zedo::EXIT_USAGE, "spool %s cannot be used: %s", spoolDir.c_str(), error.c_str());
        }
        if (!FollowLogs(error)) {
            return zedo::Report(zedo::EXIT_USAGE, "%s", error.c_str());
        }
        if (!settings.authLog.empty()) {
            fprintf(stderr, "zedo agent: the authentication log %s is followed (auth = off stops it)\n",
                    settings.authLog.c_str());
        }
        if (settings.journal) {
            FollowJournal();
        }
        if (settings.follow.empty() && !settings.journal) {
            fprintf(stderr, "zedo agent: the setting follow names no log: nothing to follow\n");
        }
        if (!health.Open(settings.statusSocket, error)) {
            return zedo::Report(zedo::EXIT_USAGE, "status socket %s: %s", settings.statusSocket.c_str(),
                                error.c_str());
        }
        return -1;
    }

    void Start()
    {
        shipper.Start();
        // READY once the logs are open and the library is starting (or
        // retrying): a broker that is away is a passing failure.
        notifier.Ready(Summary());
    }

    // One pass of the loop that reads the logs; also the watchdog's ping,
    // so that a wedged loop stops the pings.
    void Pass()
    {
        HoldForTest();
        loopWake.BeginPass();
        shipper.Pass();
        notifier.WatchdogTick();
        const auto now = Clock::now();
        if (now >= nextHealth) {
            zedo::HealthReport report = shipper.Report();
            report.auth = settings.AuthSource();
            health.Publish(report);
            const zedo::FollowedLogs* logs = shipper.LogSetFollowed();
            nextHealth = now + (logs != nullptr && logs->Set().FileCount() > HEALTH_MANY_FILES
                                    ? HEALTH_PUBLISH_INTERVAL_MANY
                                    : HEALTH_PUBLISH_INTERVAL);
        }
        if (now >= nextStatus) {
            notifier.Status(Summary());
            nextStatus = now + STATUS_INTERVAL;
        }
    }
    bool HasMore() const { return shipper.HasMore(); }

    // SIGHUP: the settings file again. A new follow list takes effect (an
    // added log from its end, unless it has a saved place); a new proxy
    // address restarts the library (the spool keeps what is queued). A
    // setting that is wrong now keeps the old one; the agent never ends here.
    void Reload()
    {
        notifier.Reloading();
        fprintf(stderr, "zedo agent: SIGHUP: reading the settings again\n");
        AgentSettings fresh;
        std::string error;
        if (!ReadSettings(fresh, error)) {
            fprintf(stderr, "zedo agent: the settings are kept as they were: %s\n", error.c_str());
            notifier.Ready(Summary());
            return;
        }
        if (fresh.stateDir != settings.stateDir || fresh.spoolMaxBytes != settings.spoolMaxBytes ||
            fresh.statusSocket != settings.statusSocket) {
            fprintf(stderr, "zedo agent: statedir, spoolmaxbytes and statussocket take effect at the next start\n");
        }
        ReloadFollowList(fresh.follow);
        ReloadJournal(fresh);
        settings.auth = fresh.auth;
        settings.authLog = fresh.authLog;
        if (fresh.BrokerAddress() != settings.BrokerAddress()) {
            settings.proxyIp = fresh.proxyIp;
            settings.proxyPort = fresh.proxyPort;
            fprintf(stderr, "zedo agent: publishing to %s now: the library is stopped and started again\n",
                    settings.BrokerAddress().c_str());
            if (!shipper.Restart(settings.BrokerAddress(), error)) {
                fprintf(stderr, "zedo agent: the library did not start again: %s\n", error.c_str());
            }
        }
        notifier.Ready(Summary());
    }

    void Stop()
    {
        notifier.Stopping();
        shipper.Stop();
        health.Close();
    }

private:
    // A test seam: while the file ZEDO_TEST_HOLD_LOOP names exists, the loop
    // that reads the logs is held up here, as a wedged loop would be (the
    // watchdog's pings must stop). Unset, it costs nothing.
    void HoldForTest() const
    {
        if (holdPath == nullptr) {
            return;
        }
        const struct timespec nap = {0, 10 * 1000000};
        while (access(holdPath, F_OK) == 0) {
            nanosleep(&nap, nullptr);
        }
    }

    static zedo::ShipperSettings ShipperSettingsOf(const AgentSettings& s, long long retrySeconds)
    {
        zedo::ShipperSettings out;
        out.spool = true;
        out.spoolDir = s.stateDir + "/" + SPOOL_SUBDIRECTORY;
        out.spoolMaxBytes = s.spoolMaxBytes;
        out.retrySeconds = retrySeconds;
        out.brokerAddress = s.BrokerAddress();
        return out;
    }

    // The logs of the setting follow, paths and patterns, in one set whose
    // places are kept in statedir/logs.state. Places kept by an earlier
    // version (a state file per log) are taken when that file holds none.
    bool FollowLogs(std::string& error)
    {
        for (const std::string& log : settings.follow) {
            if (log[0] != '/') {
                error = "follow needs absolute paths: " + log;
                return false;
            }
        }
        std::vector<FollowPosition> legacy;
        for (const std::string& log : settings.follow) {
            std::string path;
            FollowPosition place;
            if (!IsLogPattern(log) && zedo::ResolveFollowedPath(log, path) &&
                LoadFollowState(StateFileFor(settings.stateDir, log), path, place) == FollowStateLoad::LOADED) {
                legacy.push_back(place);
            }
        }
        LogSetLimits limits;
        limits.maxOpenFiles = settings.maxOpenFiles;
        limits.closeInactive = std::chrono::seconds(settings.closeInactiveSeconds);
        auto logs = std::make_unique<zedo::FollowedLogs>(ResolvedPatterns(settings.follow),
                                                   settings.stateDir + "/" + LOGS_STATE_NAME, limits);
        if (!logs->Open(shipper.Pushed(), error, legacy)) {
            return false;
        }
        if (!logs->Watch(&zedo::WakeLoop, &loopWake)) {
            fprintf(stderr, "zedo agent: inotify cannot be used: the logs are looked at every pass\n");
        }
        zedo::WakeWhenReadable(logs->DirectoryEvents());
        SayMissing(*logs);
        shipper.SetLogSet(std::move(logs));
        return true;
    }

    // Paths resolved once (a link in a directory name, a relative part):
    // patterns as given.
    static std::vector<std::string> ResolvedPatterns(const std::vector<std::string>& follow)
    {
        std::vector<std::string> out;
        for (const std::string& log : follow) {
            std::string path;
            out.push_back(!IsLogPattern(log) && zedo::ResolveFollowedPath(log, path) ? path : log);
        }
        return out;
    }

    void SayMissing(const zedo::FollowedLogs& logs)
    {
        for (const LogSet::FileStatus& file : logs.Files()) {
            if (!file.present && said.insert(file.path).second) {
                fprintf(stderr, "zedo agent: %s is missing: it is read from its beginning when it appears\n",
                        file.path.c_str());
            }
        }
        for (const std::string& pattern : logs.Unmatched()) {
            if (said.insert(pattern).second) {
                fprintf(stderr, "zedo agent: warning: %s matches no file: files that appear are read from their "
                                "beginning\n", pattern.c_str());
            }
        }
    }

    // ZEDO_TEST_JOURNALCTL names another program in place of journalctl: a
    // test seam for a fake journal; unset, the system's journalctl is run.
    void FollowJournal()
    {
        const char* seam = getenv("ZEDO_TEST_JOURNALCTL");
        const std::string program = seam != nullptr && seam[0] != '\0' ? seam : zedo::JOURNAL_DEFAULT_PROGRAM;
        shipper.SetJournal(std::unique_ptr<zedo::FollowedJournal>(new zedo::FollowedJournal(
            program, settings.journalMatches, settings.stateDir + "/" + zedo::JOURNAL_STATE_NAME)));
        if (settings.journalForAuth) {
            fprintf(stderr, "zedo agent: neither /var/log/auth.log nor /var/log/secure exists: the journal's auth "
                            "facilities are read (auth = off stops it)\n");
        }
    }

    void ReloadJournal(const AgentSettings& fresh)
    {
        if (fresh.journal == settings.journal && fresh.journalMatches == settings.journalMatches) {
            return;
        }
        settings.journal = fresh.journal;
        settings.journalMatches = fresh.journalMatches;
        settings.journalForAuth = fresh.journalForAuth;
        settings.auth = fresh.auth;
        if (!settings.journal) {
            shipper.RemoveJournal();
            fprintf(stderr, "zedo agent: no longer following the journal (its place is kept)\n");
            return;
        }
        FollowJournal();
        fprintf(stderr, "zedo agent: following the %s\n", settings.JournalName().c_str());
    }

    void ReloadFollowList(const std::vector<std::string>& wanted)
    {
        zedo::FollowedLogs* logs = shipper.LogSetFollowed();
        if (logs == nullptr) {
            return;
        }
        for (const std::string& old : settings.follow) {
            if (std::find(wanted.begin(), wanted.end(), old) == wanted.end()) {
                fprintf(stderr, "zedo agent: no longer following %s (its place is kept)\n", old.c_str());
            }
        }
        std::vector<std::string> taken;
        for (const std::string& log : wanted) {
            if (log[0] != '/') {
                fprintf(stderr, "zedo agent: cannot follow %s: follow needs absolute paths\n", log.c_str());
                continue;
            }
            taken.push_back(log);
            if (std::find(settings.follow.begin(), settings.follow.end(), log) == settings.follow.end()) {
                fprintf(stderr, "zedo agent: following %s\n", log.c_str());
            }
        }
        logs->SetPatterns(ResolvedPatterns(taken));
        SayMissing(*logs);
        settings.follow = taken;
    }

    std::string Summary() const
    {
        const zedo::SendTally& t = shipper.Tally();
        const zedo::FollowedLogs* logs = shipper.LogSetFollowed();
        return std::to_string(logs != nullptr ? logs->Set().FileCount() : 0) + " logs" + (shipper.Journal() ? " and the journal" : "") +
               ", " + std::to_string(shipper.Pushed()) +
               " lines read, " + std::to_string(t.syslog.published) + " published, broker " +
               settings.BrokerAddress() + (shipper.Started() ? "" : " (not reached yet)");
    }

    AgentSettings settings;
    zedo::Shipper shipper;
    zedo::HealthServer health;
    zedo::ServiceNotifier notifier;
    const char* holdPath = getenv("ZEDO_TEST_HOLD_LOOP");
    zedo::LoopWaker loopWake;  // made on the loop's thread
    std::set<std::string> said;  // missing logs and unmatched patterns said
    Clock::time_point nextHealth{};
    Clock::time_point nextStatus{};
};

// The settings file: --config, or the default one where it exists.
int LoadDefaultSettingsFile()
{
    if (!zedo::ConfigFileGiven() && access(DEFAULT_CONFIG, F_OK) == 0 && !host::LoadAgentSettingsFile(DEFAULT_CONFIG)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, DEFAULT_CONFIG, errno != 0 ? errno : EIO);
    }
    return -1;
}

int AgentMain(int argc, char** argv)
{
    std::string libraryPath, intervalText = "500", retryText = "5", speedText;
    zedo::ArgParser parser(
        "zedo agent [--config FILE] [--set KEY=VALUE]... [--interval MS] [--retry SECONDS] [--library PATH] "
        "[--speed N]",
        "The agent a service runs: follows the logs of the setting follow (absolute paths and glob patterns, "
        "separated by blanks; at most maxopenfiles open at once, an idle one closed after closeinactive seconds) "
        "and the system journal as the settings journal and auth say (on a host without /var/log/auth.log or "
        "/var/log/secure, its auth facilities), and publishes each new line through the message-queue proxy at "
        "mqproxyip:mqproxyport, until SIGINT or "
        "SIGTERM (exit 0, after the library was stopped and the totals printed). Settings come from the settings "
        "file (--config, default " "/etc/zedo/agent.conf" ", section [agent]; see zedo.conf(5)) and --set over it; "
        "mqproxyip is required. The logs' places (statedir/logs.state) and the send queues (the spool) are kept in statedir (default "
        "/var/lib/zedo), so that a stop, a crash or a kill -9 loses no line; a state directory or spool that "
        "cannot be used is an error before anything is read. A broker that cannot be reached is tried again "
        "every --retry seconds while the lines go on into the spool; when the spool can take no more, reading "
        "stops and the place is kept until it can. SIGHUP reads the settings file again (the follow list, the "
        "journal, the proxy address). `zedo health` asks the running agent how it is doing, over the Unix socket "
        "statussocket. Under systemd (NOTIFY_SOCKET) it says when it is ready, reloading and stopping, and pings "
        "the watchdog from the loop that reads the logs. At its default level the agent logs its start, stop, "
        "errors and the counters line, never the text of a line it ships (-v shows those too). Exit 2 on a "
        "usage or settings error.");
    parser.Value("--interval", &intervalText, "MS", "how often the logs are looked at (default 500)");
    parser.Value("--retry", &retryText, "SECONDS", "pause before a failed start is tried again (default 5)");
    parser.Value("--library", &libraryPath, "PATH",
                 "the shared library (default: " ZEDO_SONAME " beside zedo, else as the loader finds it)");
    parser.Value("--speed", &speedText, "N",
                 "run the thread runner, the scheduler and the health report's windows N times faster (tests)");
    int parsed = parser.Parse(argc, argv, nullptr);
    if (parsed >= 0) {
        return parsed;
    }
    long long intervalMs = 0, retrySeconds = 0;
    if (!zedo::ParseInteger(intervalText, 1, 3600000, intervalMs)) {
        return parser.UsageError("--interval needs milliseconds from 1 to 3600000");
    }
    if (!zedo::ParseInteger(retryText, 1, 3600, retrySeconds)) {
        return parser.UsageError("--retry needs whole seconds from 1 to 3600");
    }
    if (!speedText.empty() && !zedo::ApplySpeed(speedText)) {
        return parser.UsageError("--speed needs a positive number");
    }
    int code = LoadDefaultSettingsFile();
    if (code >= 0) {
        return code;
    }
    AgentSettings settings;
    std::string error;
    if (!ReadSettings(settings, error)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s", error.c_str());
    }
    // The library reads its settings from the host: the spool lives in the
    // state directory.
    host::SetAgentSetting("spooldir", settings.stateDir + "/" + SPOOL_SUBDIRECTORY);
    std::string follows;
    for (const std::string& log : settings.follow) {
        follows += " " + log;
    }
    if (settings.journal) {
        follows += " " + settings.JournalName();
    }
    fprintf(stderr, "zedo agent: publishing to %s (topic %s); state and spool in %s; following:%s\n",
            settings.BrokerAddress().c_str(), zedo::AGENT_TOPIC, settings.stateDir.c_str(),
            follows.empty() ? " nothing" : follows.c_str());

    // Before any thread is made, so that only the wait below takes them.
    sigset_t signals = zedo::BlockStopSignals();
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, zedo::WAKE_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zedo::Library library(libraryPath.empty() ? zedo::DefaultLibraryPath() : libraryPath);
    zedo::Interface api;
    if (!library.Load(api)) {
        return zedo::EXIT_USAGE;
    }
    zedo::QuietShippedText();
    Agent agent(api, settings, retrySeconds);
    code = agent.Open();
    if (code >= 0) {
        api.baseCommStop();
        return code;
    }
    agent.Start();
    fprintf(stderr, "zedo agent: started\n");
    const struct timespec pause = {static_cast<time_t>(intervalMs / 1000), static_cast<long>(intervalMs % 1000) * 1000000};
    const struct timespec noPause = {0, 0};
    int got = 0;
    for (;;) {
        agent.Pass();
        got = sigtimedwait(&signals, nullptr, agent.HasMore() ? &noPause : &pause);
        if (got == SIGHUP) {
            agent.Reload();
        } else if (got == SIGINT || got == SIGTERM) {
            break;
        }
    }
    agent.Stop();
    fprintf(stderr, "zedo agent: stopped by %s\n", got == SIGINT ? "SIGINT" : "SIGTERM");
    return zedo::EXIT_OK;
}

}  // namespace

static zedo::Registrar registrar{"agent", "the long-running agent: follow logs and publish them (a service)",
                                 AgentMain, zedo::AGENT_COMMAND};
