#!/usr/bin/env python3
"""Helpers of bench/tail_vs_tail_F.sh: followers and watchers side by side.

  follow_compare.py follow-once TOOL LINES [INTERVAL]
                                             one throughput run (for hyperfine)
  follow_compare.py burst-summary RECORDS [SKIP]
                                             medians and ratios of the runs
                                             that follow-once recorded, the
                                             first SKIP of each left out
  follow_compare.py losses ZEDO SECONDS      lines lost/repeated at rotations
  follow_compare.py latency ZEDO SAMPLES     write-to-event latency, p50/p99
  follow_compare.py line-latency SAMPLES     write-to-line latency of an idle log,
                                             zedo tail beside tail -F (defaults)

TOOL is 'zedo' (zedo tail) or 'tail' (tail -F). INTERVAL is the polling
interval in milliseconds given to both (default 50), or 'default' for each
tool's own settings. When FOLLOW_RECORDS names a file, follow-once appends
to it one line per run: the tool, the interval, the seconds from the append
to the last line out, the follower's CPU seconds over that time (all its
threads' run time, from /proc/PID/task/*/schedstat) and over its whole life
(user + system, start-up and stop included). The zedo binary path comes from
ZEDO (default build/bin/zedo).
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ZEDO = os.environ.get("ZEDO", "build/bin/zedo")
POLL_MS = 50


def follower(tool, path, interval_ms=POLL_MS):
    """interval_ms None: the tool's default interval."""
    if tool == "zedo":
        argv = [ZEDO, "tail"] + (["--interval", str(interval_ms)] if interval_ms else []) + [path]
    else:
        argv = ["tail", "-n", "0", "-F"] + (["--sleep-interval=%g" % (interval_ms / 1000)] if interval_ms else [])
        argv.append(path)
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def cpu_seconds(pid):
    """The run time of all of a process's threads so far, in seconds."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open("%s/%s/schedstat" % (task, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def wait_ready(procs, path):
    """Appends 'ready' lines until every follower has printed one."""
    pending = {p.stdout.fileno(): p for p in procs}
    buffers = {fd: b"" for fd in pending}
    deadline = time.monotonic() + 20
    n = 0
    while pending and time.monotonic() < deadline:
        append(path, b"ready %d\n" % n)
        n += 1
        ready, _, _ = select.select(list(pending), [], [], 0.05)
        for fd in ready:
            buffers[fd] += os.read(fd, 65536)
            if b"ready" in buffers[fd]:
                del pending[fd]
    if pending:
        sys.exit("a follower never became ready")


def follow_once(tool, lines, interval):
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "app.log")
        open(path, "wb").close()
        proc = follower(tool, path, None if interval == "default" else int(interval))
        wait_ready([proc], path)
        block = b"".join(b"line %09d\n" % i for i in range(lines))
        cpu0 = cpu_seconds(proc.pid)
        t0 = time.monotonic()
        append(path, block + b"end\n")
        tail = b""
        fd = proc.stdout.fileno()
        while b"\nend\n" not in tail:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                sys.exit("follower ended early")
            tail = (tail + chunk)[-16:]
        took = time.monotonic() - t0
        cpu = cpu_seconds(proc.pid) - cpu0
        proc.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        records = os.environ.get("FOLLOW_RECORDS")
        if records:
            with open(records, "a") as f:
                f.write("%s %s %.6f %.6f %.6f\n" % (tool, interval, took, cpu, usage.ru_utime + usage.ru_stime))
    finally:
        shutil.rmtree(tmp)


def burst_summary(records, skip):
    """Medians per tool and interval of the runs recorded, without the first
    skip runs of each (warm-up runs), and zedo tail's ratios to tail -F."""
    runs = {}
    for line in open(records):
        tool, interval, *figures = line.split()
        runs.setdefault((interval, tool), []).append([float(f) for f in figures])
    names = {"zedo": "zedo tail", "tail": "tail -F"}
    for interval in sorted({i for i, _ in runs}, key=lambda i: (i != "default", i)):
        medians = {}
        for tool in ("zedo", "tail"):
            kept = runs.get((interval, tool), [])[skip:]
            if not kept:
                continue
            medians[tool] = [statistics.median(run[k] for run in kept) for k in range(3)]
            took, cpu, whole = medians[tool]
            print("%-9s interval %-7s runs %2d: append to last line %6.0f ms, CPU meanwhile %5.1f ms, "
                  "CPU of the whole run %5.1f ms"
                  % (names[tool], interval, len(kept), took * 1000, cpu * 1000, whole * 1000))
        if len(medians) == 2:
            z, t = medians["zedo"], medians["tail"]
            print("zedo tail / tail -F, interval %s: time %.2fx, CPU meanwhile %.2fx, CPU of the whole run %.2fx"
                  % (interval, z[0] / t[0], z[1] / t[1], z[2] / t[2]))


def losses(seconds):
    """A writer at about 3000 lines/s rotates the log every 300 ms by rename,
    by rename then gzip of the copy, and by rename followed by a burst that
    outgrows the old file before the next poll; both followers read the same
    file. Counts, per follower, numbered lines missing and repeated."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "app.log")
        open(path, "wb").close()
        procs = {"zedo tail": follower("zedo", path), "tail -F": follower("tail", path)}
        wait_ready(list(procs.values()), path)
        outputs = {name: bytearray() for name in procs}
        by_fd = {p.stdout.fileno(): name for name, p in procs.items()}

        def drain(timeout):
            ready, _, _ = select.select(list(by_fd), [], [], timeout)
            for fd in ready:
                outputs[by_fd[fd]].extend(os.read(fd, 1 << 20))

        written = 0
        rotations = {"rename": 0, "rename+gzip": 0, "rename+burst": 0}
        start = last = tick = time.monotonic()
        kind = 0
        while time.monotonic() - start < seconds:
            tick += 0.01
            append(path, b"".join(b"n %08d\n" % (written + i) for i in range(30)))
            written += 30
            if time.monotonic() - last > 0.3:
                last = time.monotonic()
                os.rename(path, path + ".1")
                name = ("rename", "rename+gzip", "rename+burst")[kind % 3]
                if name == "rename+gzip":
                    subprocess.run(["gzip", "-f", path + ".1"], check=True)
                elif name == "rename+burst":
                    append(path, b"".join(b"n %08d\n" % (written + i) for i in range(4000)))
                    written += 4000
                rotations[name] += 1
                kind += 1
            while time.monotonic() < tick:
                drain(max(0.0, tick - time.monotonic()))
        append(path, b"end\n")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not all(o.endswith(b"end\n") for o in outputs.values()):
            drain(0.05)
        for p in procs.values():
            p.send_signal(signal.SIGTERM)
            p.wait()
        print("written: %d numbered lines at ~3000 lines/s, rotations: %s"
              % (written, ", ".join("%s %d" % kv for kv in rotations.items())))
        for name, out in outputs.items():
            seen = [l for l in bytes(out).split(b"\n") if l.startswith(b"n ")]
            unique = set(seen)
            valid = {b"n %08d" % i for i in range(written)}
            lost = len(valid - unique)
            repeated = len(seen) - len(unique)
            garbled = len(unique - valid)
            in_order = seen == sorted(seen)
            print("%-10s lost %6d (%.2f%%)  repeated %5d  garbled %4d  in order: %s"
                  % (name, lost, 100.0 * lost / written, repeated, garbled, "yes" if in_order else "no"))
    finally:
        shutil.rmtree(tmp)


def sample_latency(fds, samples, write):
    """Calls write(n) every 20 ms; for each output (fd -> name) the wait from
    the write until it printed something, in microseconds."""
    times = {name: [] for name in fds.values()}
    for n in range(samples):
        time.sleep(0.02)
        t0 = time.monotonic_ns()
        write(n)
        waiting = set(fds)
        while waiting:
            ready, _, _ = select.select(list(waiting), [], [], 3)
            if not ready:
                break
            now = time.monotonic_ns()
            for fd in ready:
                os.read(fd, 65536)
                times[fds[fd]].append((now - t0) / 1000.0)
                waiting.discard(fd)
    return times


def report_latency(times, ours, theirs, what):
    """Prints p50 and p99 of each, and ours / theirs."""
    result = {}
    width = max(len(name) for name in times)
    for name, t in times.items():
        t.sort()
        p50 = statistics.median(t)
        p99 = t[min(len(t) - 1, int(len(t) * 0.99))]
        result[name] = (p50, p99)
        print("%-*s samples %4d  p50 %8.1f us  p99 %8.1f us" % (width, name, len(t), p50, p99))
    z, o = result[ours], result[theirs]
    print("%s / %s %s: p50 %.2fx, p99 %.2fx" % (ours, theirs, what, z[0] / o[0], z[1] / o[1]))


def latency(samples):
    """Appends to a file every 20 ms and times, for zedo watch and for
    inotifywait -m watching the same file, the wait from the write to the
    printed event."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "watched")
        open(path, "wb").close()
        procs = {
            "zedo watch": subprocess.Popen([ZEDO, "watch", "--mask", "MODIFY", path],
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL),
            "inotifywait -m": subprocess.Popen(["stdbuf", "-oL", "inotifywait", "-q", "-m", "-e", "modify", path],
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL),
        }
        fds = {p.stdout.fileno(): name for name, p in procs.items()}
        # Both report a first modification: both are watching.
        pending = set(fds)
        deadline = time.monotonic() + 20
        while pending and time.monotonic() < deadline:
            append(path, b"x")
            ready, _, _ = select.select(list(pending), [], [], 0.1)
            for fd in ready:
                os.read(fd, 65536)
                pending.discard(fd)
        time.sleep(0.3)
        for fd in fds:
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 65536)
        times = sample_latency(fds, samples, lambda n: append(path, b"x"))
        for p in procs.values():
            p.send_signal(signal.SIGTERM)
            p.wait()
        report_latency(times, "zedo watch", "inotifywait -m", "latency")
    finally:
        shutil.rmtree(tmp)


def line_latency(samples):
    """A line written to an idle log every 20 ms: the wait until zedo tail and
    tail -F, each with its default settings, print it."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "idle.log")
        open(path, "wb").close()
        procs = {
            "zedo tail": subprocess.Popen([ZEDO, "tail", path], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL),
            "tail -F": subprocess.Popen(["tail", "-n", "0", "-F", path], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL),
        }
        wait_ready(list(procs.values()), path)
        time.sleep(0.5)
        fds = {p.stdout.fileno(): name for name, p in procs.items()}
        for fd in fds:
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 65536)
        times = sample_latency(fds, samples, lambda n: append(path, b"line %d\n" % n))
        for p in procs.values():
            p.send_signal(signal.SIGTERM)
            p.wait()
        report_latency(times, "zedo tail", "tail -F", "line latency")
    finally:
        shutil.rmtree(tmp)


def main():
    mode = sys.argv[1]
    if mode == "follow-once":
        follow_once(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else str(POLL_MS))
    elif mode == "burst-summary":
        burst_summary(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif mode == "losses":
        losses(float(sys.argv[2]))
    elif mode == "latency":
        latency(int(sys.argv[2]))
    elif mode == "line-latency":
        line_latency(int(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
