// The notification datagrams go out with sendto on an unconnected socket:
// the manager may re-execute itself and bind its socket anew, and each
// datagram then still finds it by name.
#include "service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/log.h"

#define NOTIFY_LOG(level, ...) ZEDO_LOG("notify", "tools/zedo/service_notify", level, __VA_ARGS__)

namespace zedo {
namespace {

// A decimal number made of digits only; false for anything else (a sign,
// blanks, an overflow).
bool ParseUnsigned(const char* text, uint64_t& value)
{
    // The first-character check refuses a sign, blanks and an empty text, which strtoull would
    // otherwise skip or accept.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 10);
    // errno catches an overflow; *end catches trailing characters.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// The watchdog interval the manager asked this very process for.
std::chrono::microseconds WatchdogFromEnvironment()
{
    uint64_t usec = 0;
    // Zero or an unparsable WATCHDOG_USEC turns the watchdog off; the upper bound keeps the later
    // multiplication by 1000 into nanoseconds inside int64_t.
    if (!ParseUnsigned(getenv("WATCHDOG_USEC"), usec) || usec == 0 ||
        usec > static_cast<uint64_t>(INT64_MAX / 1000)) {
        return std::chrono::microseconds(0);
    }
    const char* pidText = getenv("WATCHDOG_PID");
    // An absent WATCHDOG_PID accepts the interval; a present one must equal this process's pid,
    // otherwise the watchdog stays off.
    if (pidText != nullptr) {
        uint64_t pid = 0;
        if (!ParseUnsigned(pidText, pid) || pid != static_cast<uint64_t>(getpid())) {
            return std::chrono::microseconds(0);
        }
    }
    return std::chrono::microseconds(static_cast<int64_t>(usec));
}

int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A status is one field: its line breaks become blanks.
std::string OneLine(const std::string& text)
{
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

// The socket's name as NOTIFY_SOCKET gives it, for messages.
std::string SocketName(const struct sockaddr_un& address, socklen_t length)
{
    size_t size = length - offsetof(struct sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0') {
        // An abstract name has no terminator, so its length comes from the address length: "@ns"
        // is stored as NUL, 'n', 's' and shown again as "@ns".
        return "@" + std::string(address.sun_path + 1, size - 1);
    }
    return std::string(address.sun_path);
}

}  // namespace

ServiceNotifier::ServiceNotifier()
{
    const char* name = getenv("NOTIFY_SOCKET");
    // Only a path or an abstract name is used; any other value leaves no socket, so Send and the
    // calls that check the socket do nothing.
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return;
    }
    size_t length = strlen(name);
    // A bare "/" or "@" names nothing; a name filling sun_path would leave no room for a path's
    // terminating NUL.
    if (length < 2 || length >= sizeof(address_.sun_path)) {
        NOTIFY_LOG(LOG_ERROR, "service manager socket name unusable.[NOTIFY_SOCKET=%s]", name);
        return;
    }
    address_.sun_family = AF_UNIX;
    memcpy(address_.sun_path, name, length);
    if (name[0] == '@') {
        address_.sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL, no terminator
        // The length counts exactly the name's bytes for an abstract socket and adds the NUL for a
        // path: "/run/n" (6 bytes) gives the sun_path offset plus 7.
        addressLength_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    } else {
        addressLength_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length + 1);
    }
    // Nonblocking, and sent with MSG_DONTWAIT, so a manager that stops reading makes a send fail
    // rather than stall the caller.
    socket_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) {
        NOTIFY_LOG(LOG_ERROR, "service manager notification socket not created.[reason=%s]", strerror(errno));
        return;
    }
    watchdog_ = WatchdogFromEnvironment();
    // The first ping falls due half an interval from now: WATCHDOG_USEC=30000000 gives 30000000 *
    // 1000 / 2 ns, 15 s.
    nextPing_.store(SteadyNanoseconds() + watchdog_.count() * 1000 / 2);
}

bool ServiceNotifier::Send(const std::string& message)
{
    if (!socket_) {
        return false;
    }
    ssize_t sent;
    do {
        sent = sendto(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const struct sockaddr*>(&address_), addressLength_);
    } while (sent < 0 && errno == EINTR);
    // Saved before the lock and logging can change errno.
    int error = errno;
    // A short send counts as a loss, like a failed one.
    bool delivered = sent == static_cast<ssize_t>(message.size());
    uint64_t lostBefore = 0;
    bool firstLoss = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delivered) {
            lostBefore = failures_;
            failures_ = 0;
        } else {
            // failures_ counts consecutive losses: only the first of a run is logged, and the next
            // delivery logs how many were lost.
            firstLoss = failures_++ == 0;
        }
    }
    if (firstLoss) {
        NOTIFY_LOG(LOG_ERROR, "service manager notification lost.[socket=%s, reason=%s]",
                   SocketName(address_, addressLength_).c_str(), sent < 0 ? strerror(error) : "short send");
    } else if (lostBefore > 0) {
        NOTIFY_LOG(LOG_INFO, "service manager notifications delivered again.[lost=%llu]",
                   static_cast<unsigned long long>(lostBefore));
    }
    return delivered;
}

void ServiceNotifier::SetStatusSent(const std::string& status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only delivered statuses are remembered, so Status can skip a repeat while a lost one is sent
    // again.
    lastStatus_ = status;
    statusSent_ = true;
}

void ServiceNotifier::Ready(const std::string& status)
{
    std::string line = OneLine(status);
    if (Send("READY=1\nSTATUS=" + line)) {
        SetStatusSent(line);
    }
}

void ServiceNotifier::Reloading()
{
    if (!socket_) {
        return;
    }
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The CLOCK_MONOTONIC time in microseconds when the reload is announced.
    uint64_t usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::Stopping()
{
    Send("STOPPING=1");
}

void ServiceNotifier::Status(const std::string& status)
{
    if (!socket_) {
        return;
    }
    std::string line = OneLine(status);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged status is not sent again; the comparison is on the flattened line that
        // would be sent.
        if (statusSent_ && lastStatus_ == line) {
            return;
        }
    }
    if (Send("STATUS=" + line)) {
        SetStatusSent(line);
    }
}

void ServiceNotifier::WatchdogTick()
{
    if (watchdog_.count() == 0) {
        return;
    }
    int64_t now = SteadyNanoseconds();
    int64_t due = nextPing_.load(std::memory_order_relaxed);
    // Not yet due: most calls return here without touching the socket.
    if (now < due) {
        return;
    }
    // One caller wins the ping when several threads find it due at once.
    if (nextPing_.compare_exchange_strong(due, now + watchdog_.count() * 1000 / 2, std::memory_order_relaxed)) {
        Send("WATCHDOG=1");
    }
}

}  // namespace zedo
