// Tells the service manager (systemd) how a long-running command is doing,
// over its notification socket: one datagram of "KEY=VALUE" lines per call,
// without libsystemd.
//
// The constructor reads the environment once: NOTIFY_SOCKET (a path, or an
// abstract socket written with a leading '@'), WATCHDOG_USEC and
// WATCHDOG_PID. Without NOTIFY_SOCKET, or with an address it cannot use, the
// notifier is disabled and every call does nothing. The watchdog is on when
// WATCHDOG_USEC is a positive number and WATCHDOG_PID, if set, names this
// process (a child that inherited its parent's environment keeps quiet).
//
// Sends never wait: the socket is non-blocking and close-on-exec, and a
// datagram the manager cannot take now is lost (the first failure in a row
// is logged, at error level, once). A newline inside a status text is sent
// as a blank, so that a status cannot add a field of its own.
//
// Thread-safety: every call from any thread.
#ifndef ZEDO_TOOLS_ZEDO_SERVICE_NOTIFY_H
#define ZEDO_TOOLS_ZEDO_SERVICE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/safeio/posix_io.h"

namespace zedo {

class ServiceNotifier {
public:
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool Enabled() const { return socket_.IsOpen(); }

    // "READY=1\nSTATUS=<status>": start-up (or a reload) is complete.
    void Ready(const std::string& status);
    // "RELOADING=1\nMONOTONIC_USEC=<now>": a reload has begun; Ready ends it.
    void Reloading();
    // "STOPPING=1": the command is shutting down.
    void Stopping();
    // "STATUS=<status>", only when it differs from the status last sent.
    void Status(const std::string& status);
    // "WATCHDOG=1" once half of WatchdogUsec() has passed since the last
    // ping (or since construction); when not due it costs one clock read.
    void WatchdogTick();
    // The watchdog interval the manager asked for; 0 when none.
    std::chrono::microseconds WatchdogUsec() const { return watchdog_; }

private:
    // True when the manager's socket took the datagram.
    bool Send(const std::string& message);
    void SetStatusSent(const std::string& status);

    UniqueFd socket_;
    struct sockaddr_un address_ = {};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds watchdog_{0};
    // steady_clock nanoseconds at which the next watchdog ping is due.
    std::atomic<int64_t> nextPing_{0};

    std::mutex mutex_;  // guards the members below
    std::string lastStatus_;
    bool statusSent_ = false;
    uint64_t failures_ = 0;  // sends lost in a row
};

}  // namespace zedo

#endif
