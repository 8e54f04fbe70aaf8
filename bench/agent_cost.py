#!/usr/bin/env python3
"""What zedo agent costs: beside zedo run --follow, and its health answer.

  agent_cost.py cpu RATE SECS RUNS  zedo agent and zedo run --follow --state
                                    --spool, one at a time, each following a
                                    log written at RATE lines/s for SECS
                                    seconds and publishing to a zedo broker of
                                    its own; CPU time of each (median of RUNS
                                    rounds, the order alternating) and the
                                    ratio agent / run
  agent_cost.py health RATE ASKS    zedo agent following a log at RATE
                                    lines/s; ASKS times `zedo health --json`,
                                    the socket asked directly and /bin/true,
                                    in turn; median and p95 wall time of each
  agent_cost.py write LOG RATE SECS the paced writer of the two above (a
                                    process of its own, so that it never
                                    holds up a measurement); prints how many
                                    lines it wrote

Both commands poll every INTERVAL ms (default 500) and run the library's
threads SPEED times faster (default twice RATE): at the library's own pace a
syslog line is sent about once a second, and the reader holds back while
1500 lines are in flight, so at speed 1 neither command would do the work
measured here. Even so the sender takes one token and one delivery report
per line, so on a small or busy machine the publishing may fall behind RATE
and the reader holds back: the CPU time counted is the whole work, from the
first line written until the last one was published (the agent is asked over
its status socket every 0.25 s for that, zedo run says it each second), and
the lines per second actually published are printed. A round counts only when
every line written was published (the totals line at the stop: syslog
published = lines written, nothing dropped); otherwise the script says so and
exits 1. 'health' times /bin/true beside the asks: the cost of starting any
process on this machine at that moment.
The zedo binary comes from ZEDO (default build/bin/zedo).
"""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ZEDO = os.environ.get("ZEDO", "build/bin/zedo")
INTERVAL = os.environ.get("INTERVAL", "500")
LINE_BYTES = 79
TICK = 0.01
PORT = 32018
AGENT = "zedo agent"
RUN = "zedo run --follow"

_next_host = [2]


def loopback_address():
    """A loopback address of this run alone: two octets from our pid, the
    last one counting up, so that two runs (and two brokers of one run)
    never share an address."""
    pid = os.getpid()
    host = _next_host[0]
    _next_host[0] = host % 250 + 2
    return "127.%d.%d.%d" % ((pid >> 16) % 200 + 20, (pid >> 8) & 255, (pid + host) % 252 + 2)


class Broker:
    """zedo broker on an address of its own, ready when it has said so."""

    def __init__(self):
        for _ in range(5):
            self.address = loopback_address()
            self.proc = subprocess.Popen([ZEDO, "broker", "--address", self.address, "--port", str(PORT)],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            line = self.proc.stdout.readline().decode()
            if line.startswith("proxy %s:%d " % (self.address, PORT)):
                return
            self.proc.wait()
        sys.exit("zedo broker never listened")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def start_writer(path, rate, seconds):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "write", path, str(rate), str(seconds)],
                            stdout=subprocess.PIPE)


def writer_lines(writer):
    out, _ = writer.communicate()
    return int(out)


def wait_for_text(path, text, proc, limit=30):
    deadline = time.monotonic() + limit
    while True:
        with open(path) as f:
            if text in f.read():
                return
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("%s never said %r; its standard error:\n%s" % (proc.args[1], text, open(path).read()))
        time.sleep(0.05)


def cpu_seconds(pid):
    """utime + stime of every thread of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop(proc):
    """SIGTERM; returns the exit status and the CPU time of the whole life."""
    proc.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def totals(err_path):
    """(published, dropped) of the syslog queue from the totals line."""
    with open(err_path) as f:
        found = re.findall(r"totals: .*; syslog published=(\d+) retries=\d+ undeliverable=(\d+) overflow=(\d+)",
                           f.read())
    if not found:
        return None
    published, undeliverable, overflow = (int(x) for x in found[-1])
    return published, undeliverable + overflow


def ask_socket(path):
    """The agent's answer on its status socket: one JSON line, then EOF."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def agent_published(status_socket):
    try:
        report = json.loads(ask_socket(status_socket))
        return report["queues"]["syslog"]["published"]
    except (OSError, ValueError, KeyError):
        return -1


def run_published(err_path):
    """The published count of zedo run's last progress line."""
    with open(err_path) as f:
        found = re.findall(r"^zedo run: \d+ pushed, (\d+) published", f.read(), re.M)
    return int(found[-1]) if found else -1


class Follower:
    """One of the two commands, following LOG in directory WORK and
    publishing to BROKER."""

    def __init__(self, name, work, log, broker, speed):
        self.name, self.err_path = name, os.path.join(work, "stderr")
        common = ["--interval", INTERVAL, "--speed", str(speed)]
        if name == AGENT:
            state = os.path.join(work, "state")
            self.status_socket = os.path.join(state, "status.sock")
            argv = [ZEDO, "agent"] + common + [
                "--set", "mqproxyip=" + broker.address, "--set", "mqproxyport=%d" % PORT,
                "--set", "statedir=" + state, "--set", "follow=" + log,
                "--set", "statussocket=" + self.status_socket]
            ready = "zedo agent: started\n"
        else:
            argv = [ZEDO, "run", "--follow", log, "--state", os.path.join(work, "run.state"),
                    "--spool", os.path.join(work, "spool"), "--proxy", "%s:%d" % (broker.address, PORT)] + common
            ready = "zedo run: following %s\n" % log
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.err)
        wait_for_text(self.err_path, ready, self.proc)

    def published(self):
        return agent_published(self.status_socket) if self.name == AGENT else run_published(self.err_path)

    def wait_published(self, lines, limit):
        """Waits until LINES were published; the seconds it took, or None."""
        t0 = time.monotonic()
        while self.published() < lines:
            if time.monotonic() - t0 > limit or self.proc.poll() is not None:
                return None
            time.sleep(0.25)
        return time.monotonic() - t0

    def stop(self):
        status, cpu = stop(self.proc)
        self.err.close()
        return status, cpu


def cpu(rate, seconds, runs, speed):
    names = [AGENT, RUN]
    window = {name: [] for name in names}
    life = {name: [] for name in names}
    drains = {name: [] for name in names}
    walls = {name: [] for name in names}
    broken = []
    lines = 0
    for r in range(runs):
        for name in (names if r % 2 == 0 else names[::-1]):
            work = tempfile.mkdtemp()
            broker = Broker()
            follower = None
            try:
                log = os.path.join(work, "app.log")
                open(log, "wb").close()
                follower = Follower(name, work, log, broker, speed)
                time.sleep(1.0)  # the library's start, the producer's connection
                cpu0, t0 = cpu_seconds(follower.proc.pid), time.monotonic()
                lines = writer_lines(start_writer(log, rate, seconds))
                drain = follower.wait_published(lines, 300)
                if follower.proc.returncode is not None:
                    with open(follower.err_path) as f:
                        said = f.read()[-2000:]
                    broken.append("round %d, %s ended by itself with %d while lines flowed:\n%s"
                                  % (r + 1, name, follower.proc.returncode, said))
                    continue
                cpu1, t1 = cpu_seconds(follower.proc.pid), time.monotonic()
                status, whole = follower.stop()
                counted = totals(follower.err_path)
                expected = 0 if name == AGENT else 128 + signal.SIGTERM
                if drain is None or status != expected or counted != (lines, 0):
                    broken.append("round %d, %s: exit %d, %d lines written, totals (published, dropped) %s"
                                  % (r + 1, name, status, lines, counted))
                    continue
                window[name].append(cpu1 - cpu0)
                life[name].append(whole)
                drains[name].append(drain)
                walls[name].append(t1 - t0)
            finally:
                if follower and follower.proc.returncode is None:
                    follower.proc.kill()
                    follower.proc.wait()
                broker.stop()
                shutil.rmtree(work)
    print("%d lines/s for %g s, interval %s ms, speed %d, %d rounds; CPU time (user+system), medians:"
          % (rate, seconds, INTERVAL, speed, runs))
    for line in broken:
        print("  BROKEN (not counted): " + line)
    if not all(window[name] for name in names):
        sys.exit("no complete round of each command")
    for name in names:
        w, wall = statistics.median(window[name]), statistics.median(walls[name])
        print("  %-18s %7.0f ms for the %d lines (%.0f %% of a core over %.1f s; min %.0f, max %.0f), "
              "%7.0f ms whole life; last line published %.1f s after the last written (%.0f lines/s)"
              % (name, w * 1000, lines, 100.0 * w / wall, wall, min(window[name]) * 1000, max(window[name]) * 1000,
                 statistics.median(life[name]) * 1000, statistics.median(drains[name]), lines / wall))
    print("  agent / run --follow: %.2fx for the lines, %.2fx whole life"
          % (statistics.median(window[AGENT]) / statistics.median(window[RUN]),
             statistics.median(life[AGENT]) / statistics.median(life[RUN])))
    if broken:
        sys.exit(1)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def health(rate, asks, speed):
    work = tempfile.mkdtemp()
    broker = Broker()
    writer = agent = None
    try:
        log = os.path.join(work, "app.log")
        open(log, "wb").close()
        agent = Follower(AGENT, work, log, broker, speed)
        writer = start_writer(log, rate, 3600)
        time.sleep(2.0)  # lines flowing, the library sending
        first = agent.published()
        command, direct, spawn, failures = [], [], [], []
        for _ in range(asks):  # interleaved: a change of the machine's load hits all three
            t0 = time.perf_counter()
            answer = subprocess.run([ZEDO, "health", "--socket", agent.status_socket, "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            command.append(time.perf_counter() - t0)
            if answer.returncode != 0 or '"state":"ok"' not in answer.stdout.decode():
                failures.append("zedo health exit %d: %s" % (answer.returncode, answer.stdout.decode().strip()))
            t0 = time.perf_counter()
            data = ask_socket(agent.status_socket)
            direct.append(time.perf_counter() - t0)
            try:
                json.loads(data)
            except ValueError:
                failures.append("not JSON: %r" % data[:200])
            t0 = time.perf_counter()
            subprocess.run(["/bin/true"])
            spawn.append(time.perf_counter() - t0)
            time.sleep(0.02)
        during = agent.published() - first
        writer.send_signal(signal.SIGTERM)
        lines = writer_lines(writer)
        drained = agent.wait_published(lines, 120)
        status, _ = agent.stop()
        counted = totals(agent.err_path)
        print("zedo agent following %d lines/s (interval %s ms, speed %d): %d lines published while it was asked, "
              "%d written in all" % (rate, INTERVAL, speed, during, lines))
        for name, times in (("zedo health --json", command), ("socket, from Python", direct),
                            ("/bin/true", spawn)):
            print("  %-20s %d times: median %.2f ms, p95 %.2f ms, max %.2f ms"
                  % (name, len(times), statistics.median(times) * 1000, percentile(times, 95) * 1000,
                     max(times) * 1000))
        problems = failures[:5]
        if drained is None or status != 0 or counted != (lines, 0):
            problems.append("not every line published: exit %d, %d written, totals (published, dropped) %s"
                            % (status, lines, counted))
        if during <= 0:
            problems.append("no line was published while the agent was asked")
        for p in problems:
            print("  BROKEN: " + p)
        if problems:
            sys.exit(1)
    finally:
        if writer and writer.poll() is None:
            writer.kill()
            writer.wait()
        if agent and agent.proc.returncode is None:
            agent.proc.kill()
            agent.proc.wait()
        broker.stop()
        shutil.rmtree(work)


def write(path, rate, seconds):
    """Appends RATE lines of LINE_BYTES bytes a second, in 10 ms ticks, until
    RATE * SECONDS lines or SIGTERM; prints how many."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    per_tick = max(1, int(rate * TICK))
    pad = b"y" * (LINE_BYTES - len(b"agent 000000000 ") - 1)
    n, total = 0, int(rate * seconds)
    next_tick = time.monotonic()
    with open(path, "ab", buffering=0) as f:
        while not stopping and n < total:
            count = min(per_tick, total - n)
            f.write(b"".join(b"agent %09d %s\n" % (n + i, pad) for i in range(count)))
            n += count
            next_tick += TICK
            time.sleep(max(0.0, next_tick - time.monotonic()))
    print(n)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    mode = sys.argv[1]
    if mode == "write" and len(sys.argv) == 5:
        write(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return
    rate = int(sys.argv[2])
    speed = int(os.environ.get("SPEED") or 2 * rate)
    if mode == "cpu" and len(sys.argv) == 5:
        cpu(rate, float(sys.argv[3]), int(sys.argv[4]), speed)
    elif mode == "health" and len(sys.argv) == 4:
        health(rate, int(sys.argv[3]), speed)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
