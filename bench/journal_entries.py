#!/usr/bin/env python3
"""Writes COUNT journal entries in journalctl's export form to standard
output, as journald records them on a busy server: sshd logins and
failures, sudo, cron, systemd units, the kernel and an nginx service, each
with the fields journald adds (cursor, timestamps, boot and machine ids,
host, transport, the sender's pid, uid, gid, command, executable, command
line, unit and cgroup). About one message in a hundred holds a line feed
and goes out in the binary field form. Same COUNT and SEED: same bytes.

  journal_entries.py COUNT [SEED]
"""
import random
import struct
import sys

BOOT = "5b7a3c1f0e9d4a6b8c2d1e0f9a8b7c6d"
MACHINE = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
SEQNUM_ID = "a1b2c3d4e5f60718293a4b5c6d7e8f90"
HOST = "web-frontend-07"
START_USEC = 1714000000000000
USERS = ["alice", "bob", "deploy", "backup", "admin", "carol"]


def sshd(rng):
    user = rng.choice(USERS)
    address = "203.0.113.%d" % rng.randrange(1, 255)
    port = rng.randrange(30000, 65000)
    message = rng.choice([
        "Accepted publickey for %s from %s port %d ssh2: ED25519 SHA256:Qm9vZ2xlIGtleSBmaW5nZXJwcmludA" % (user, address, port),
        "Failed password for invalid user %s from %s port %d ssh2" % (user, address, port),
        "pam_unix(sshd:session): session opened for user %s(uid=1000) by (uid=0)" % user,
        "Connection closed by authenticating user %s %s port %d [preauth]" % (user, address, port),
    ])
    pid = rng.randrange(1000, 60000)
    return dict(PRIORITY=rng.choice(["6", "5"]), SYSLOG_FACILITY=rng.choice(["4", "10"]), SYSLOG_IDENTIFIER="sshd",
                SYSLOG_PID=str(pid), _TRANSPORT="syslog", _PID=str(pid), _UID="0", _GID="0", _COMM="sshd",
                _EXE="/usr/sbin/sshd", _CMDLINE="sshd: %s [priv]" % user, _SYSTEMD_UNIT="ssh.service",
                _SYSTEMD_CGROUP="/system.slice/ssh.service", MESSAGE=message)


def sudo(rng):
    user = rng.choice(USERS)
    pid = rng.randrange(1000, 60000)
    return dict(PRIORITY="5", SYSLOG_FACILITY="10", SYSLOG_IDENTIFIER="sudo", _TRANSPORT="syslog", _PID=str(pid),
                _UID="0", _GID="%d" % rng.randrange(1000, 1010), _COMM="sudo", _EXE="/usr/bin/sudo",
                _CMDLINE="sudo systemctl restart nginx", _SYSTEMD_UNIT="session-%d.scope" % rng.randrange(1, 400),
                _SYSTEMD_CGROUP="/user.slice/user-1000.slice/session-12.scope",
                MESSAGE="%8s : TTY=pts/0 ; PWD=/home/%s ; USER=root ; COMMAND=/usr/bin/systemctl restart nginx"
                % (user, user))


def cron(rng):
    pid = rng.randrange(1000, 60000)
    user = rng.choice(["root", "backup"])
    return dict(PRIORITY="6", SYSLOG_FACILITY="9", SYSLOG_IDENTIFIER="CRON", SYSLOG_PID=str(pid), _TRANSPORT="syslog",
                _PID=str(pid), _UID="0", _GID="0", _COMM="cron", _EXE="/usr/sbin/cron", _CMDLINE="/usr/sbin/CRON -f",
                _SYSTEMD_UNIT="cron.service", _SYSTEMD_CGROUP="/system.slice/cron.service",
                MESSAGE="(%s) CMD (   cd / && run-parts --report /etc/cron.hourly)" % user)


def systemd(rng):
    unit = rng.choice(["logrotate.service", "apt-daily.service", "man-db.service", "phpsessionclean.service"])
    verb = rng.choice(["Starting", "Finished", "Deactivated successfully"])
    return dict(PRIORITY="6", SYSLOG_FACILITY="3", SYSLOG_IDENTIFIER="systemd", _TRANSPORT="journal", _PID="1",
                _UID="0", _GID="0", _COMM="systemd", _EXE="/usr/lib/systemd/systemd",
                _CMDLINE="/sbin/init", _SYSTEMD_CGROUP="/init.scope", _SYSTEMD_UNIT="init.scope", UNIT=unit,
                CODE_FILE="src/core/unit.c", CODE_LINE=str(rng.randrange(1000, 6000)), CODE_FUNC="unit_log_success",
                MESSAGE_ID="7ad2d189f7e94e70a38c781354912448",
                MESSAGE="%s %s: %s." % (unit, verb, "Rotate log files" if unit == "logrotate.service" else "Daily job"))


def kernel(rng):
    address = "198.51.100.%d" % rng.randrange(1, 255)
    message = "[UFW BLOCK] IN=eth0 OUT= MAC=52:54:00:12:34:56 SRC=%s DST=10.0.0.7 LEN=60 TOS=0x00 PROTO=TCP SPT=%d DPT=23" % (
        address, rng.randrange(1024, 65000))
    return dict(PRIORITY="4", SYSLOG_FACILITY="0", SYSLOG_IDENTIFIER="kernel", _TRANSPORT="kernel",
                _SOURCE_MONOTONIC_TIMESTAMP=str(rng.randrange(10**9, 10**10)), MESSAGE=message)


def nginx(rng):
    pid = rng.randrange(1000, 60000)
    message = '%s - - "GET /api/v1/items/%d HTTP/1.1" 200 %d "-" "Mozilla/5.0 (X11; Linux x86_64)"' % (
        "192.0.2.%d" % rng.randrange(1, 255), rng.randrange(1, 10**6), rng.randrange(200, 90000))
    if rng.random() < 0.05:
        message = "upstream timed out (110: Connection timed out) while reading response header\nclient: 192.0.2.9"
    return dict(PRIORITY="6", SYSLOG_FACILITY="3", SYSLOG_IDENTIFIER="nginx", _TRANSPORT="stdout", _PID=str(pid),
                _UID="33", _GID="33", _COMM="nginx", _EXE="/usr/sbin/nginx",
                _CMDLINE="nginx: worker process", _SYSTEMD_UNIT="nginx.service",
                _SYSTEMD_CGROUP="/system.slice/nginx.service", _STREAM_ID="d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a9",
                MESSAGE=message)


KINDS = [(sshd, 25), (sudo, 5), (cron, 10), (systemd, 15), (kernel, 10), (nginx, 35)]


def field(name, value):
    data = value.encode()
    if b"\n" in data:
        return name.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"
    return name.encode() + b"=" + data + b"\n"


def main():
    count = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    kinds = [kind for kind, weight in KINDS for _ in range(weight)]
    out = sys.stdout.buffer
    realtime = START_USEC
    for seqnum in range(1, count + 1):
        realtime += rng.randrange(100, 20000)
        monotonic = realtime - START_USEC + 3600 * 10**6
        fields = {
            "__CURSOR": "s=%s;i=%x;b=%s;m=%x;t=%x;x=%016x" % (SEQNUM_ID, seqnum, BOOT, monotonic, realtime,
                                                            rng.getrandbits(64)),
            "__REALTIME_TIMESTAMP": str(realtime),
            "__MONOTONIC_TIMESTAMP": str(monotonic),
            "_BOOT_ID": BOOT,
            "_MACHINE_ID": MACHINE,
            "_HOSTNAME": HOST,
        }
        fields.update(rng.choice(kinds)(rng))
        fields["_SOURCE_REALTIME_TIMESTAMP"] = str(realtime - rng.randrange(1, 50))
        out.write(b"".join(field(name, value) for name, value in fields.items()) + b"\n")


if __name__ == "__main__":
    main()
