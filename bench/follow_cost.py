#!/usr/bin/env python3
"""What following a log costs: zedo tail beside tail -F in one run.

  follow_cost.py burst LINES RUNS   LINES lines of 79 bytes appended at once;
                                    time from the append until the last line
                                    is out and CPU time, median per follower,
                                    and the ratios; zedo tail's peak RSS; how
                                    long SIGTERM takes
  follow_cost.py steady RATE SECS [FILES [RUNS]]
                                    RATE lines/s for SECS seconds, spread
                                    over FILES files (default 1), followed by
                                    all at once; CPU time of each while the
                                    lines flow and over its whole run, and
                                    ratios; medians of RUNS runs (default 1)
  follow_cost.py saves RATE SECS IDLE
                                    zedo tail --state: state-file saves per
                                    second while RATE lines/s flow for SECS
                                    seconds, then while nothing is written for
                                    IDLE seconds
  follow_cost.py bomb MIB           while zedo tail --state is stopped, FILE
                                    is rotated into FILE.1.gz, whose rest
                                    after the saved place is MIB MiB of
                                    zeros; at its restart, zedo tail's peak
                                    RSS, bytes it wrote to storage and files
                                    left behind

zedo tail polls every 100 ms in 'burst' and 'bomb' and keeps its default
interval in 'steady'; tail -F keeps its defaults (it is woken by inotify).
'burst' and 'steady' run zedo tail with and without --state beside tail -F.
The zedo binary comes from ZEDO (default build/bin/zedo). When
ZEDO_BASELINE names another zedo binary (an older build), it runs beside the
two in the same rounds, so that old and new compare in one run.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from follow_compare import cpu_seconds

ZEDO = os.environ.get("ZEDO", "build/bin/zedo")
BASELINE = os.environ.get("ZEDO_BASELINE", "")
LINE_BYTES = 79


STATE = "zedo tail --state"


def followers():
    tools = {"zedo tail": ZEDO, STATE: ZEDO}
    if BASELINE:
        tools["zedo tail (baseline)"] = BASELINE
    tools["tail -F"] = None
    return tools


def start(binary, paths, interval_ms=None, env=None, state=None):
    """paths: one path or a list of them."""
    paths = [paths] if isinstance(paths, str) else paths
    if binary is None:
        argv = ["tail", "-q", "-n", "0", "-F"] + paths
    else:
        argv = [binary, "tail"] + (["--interval", str(interval_ms)] if interval_ms else [])
        argv += (["--state", state] if state else []) + paths
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def state_for(name, path):
    """The state file of a follower that keeps one, next to the log."""
    return path + ".state" if name == STATE else None


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def wait_ready(proc, paths):
    """Appends a numbered 'ready' line to each file (one path or a list)
    that the follower has printed none of yet, until it has printed one of
    every file; then drops what else it printed."""
    paths = [paths] if isinstance(paths, str) else paths
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    missing = set(range(len(paths)))
    partial = b""
    deadline = time.monotonic() + 60
    while missing:
        if time.monotonic() > deadline:
            sys.exit("a follower never became ready")
        for i in missing:
            append(paths[i], b"ready %d\n" % i)
        time.sleep(0.05)
        try:
            while True:
                partial += os.read(fd, 65536)
        except BlockingIOError:
            pass
        *lines, partial = partial.split(b"\n")
        for line in lines:
            found = re.search(rb"ready (\d+)$", line)
            if found:
                missing.discard(int(found.group(1)))
    time.sleep(0.3)
    try:
        while os.read(fd, 65536):
            pass
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)


def read_until(proc, marker):
    """Reads the follower's output until it ends with marker; returns the
    number of bytes read."""
    fd = proc.stdout.fileno()
    tail = b""
    total = 0
    while not tail.endswith(marker):
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            sys.exit("follower ended early")
        total += len(chunk)
        tail = (tail + chunk)[-64:]
    return total


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def io_write_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def stop(proc):
    """SIGTERM; returns the seconds until the follower ended and its rusage."""
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return time.monotonic() - t0, usage


def burst_block(lines):
    pad = b"x" * (LINE_BYTES - len(b"line 000000000 ") - 1)
    return b"".join(b"line %09d %s\n" % (i, pad) for i in range(lines)) + b"end\n"


def burst(lines, runs):
    block = burst_block(lines)
    tools = followers()
    times = {name: [] for name in tools}
    cpus = {name: [] for name in tools}
    rss = {name: [] for name in tools if tools[name]}
    stops = {name: [] for name in tools}
    for r in range(runs):
        order = list(tools.items())
        if r % 2:
            order.reverse()
        for name, binary in order:
            tmp = tempfile.mkdtemp()
            try:
                path = os.path.join(tmp, "app.log")
                open(path, "wb").close()
                proc = start(binary, path, 100, state=state_for(name, path))
                wait_ready(proc, path)
                # What the previous round left to write back would slow this
                # round's writer, whichever follower runs now.
                os.sync()
                t0 = time.monotonic()
                writer = threading.Thread(target=append, args=(path, block))
                writer.start()
                read_until(proc, b"\nend\n")
                times[name].append(time.monotonic() - t0)
                writer.join()
                if binary:
                    rss[name].append(status_kib(proc.pid, "VmHWM"))
                took, usage = stop(proc)
                stops[name].append(took)
                cpus[name].append(usage.ru_utime + usage.ru_stime)
            finally:
                shutil.rmtree(tmp)
    anchor = statistics.median(times["tail -F"])
    anchor_cpu = statistics.median(cpus["tail -F"])
    print("%d lines of %d bytes appended at once, %d runs, medians:" % (lines, LINE_BYTES, runs))
    for name in tools:
        t = statistics.median(times[name])
        cpu = statistics.median(cpus[name])
        extra = ""
        if name in rss:
            extra = ", peak RSS %.1f MiB" % (statistics.median(rss[name]) / 1024.0)
        print("  %-22s %7.0f ms until the last line (%.2fx tail -F), CPU %6.0f ms (%.2fx tail -F)%s, "
              "SIGTERM to exit %.0f ms (max %.0f)"
              % (name, t * 1000, t / anchor, cpu * 1000, cpu / anchor_cpu if anchor_cpu else 0, extra,
                 statistics.median(stops[name]) * 1000, max(stops[name]) * 1000))
    print("  zedo tail --state / zedo tail: time %.2fx, CPU %.2fx"
          % (statistics.median(times[STATE]) / statistics.median(times["zedo tail"]),
             statistics.median(cpus[STATE]) / statistics.median(cpus["zedo tail"])))


def steady_round(rate, seconds, files):
    """One run of every follower at once; per follower the CPU seconds while
    the lines flow (and the last of them come out), over its whole run, and
    the bytes it printed."""
    tools = followers()
    tmp = tempfile.mkdtemp()
    try:
        paths = [os.path.join(tmp, "app%d.log" % i) for i in range(files)]
        for path in paths:
            open(path, "wb").close()
        procs = {}
        for name, binary in tools.items():
            procs[name] = start(binary, paths, state=state_for(name, paths[0]))
            wait_ready(procs[name], paths)
        outputs = {name: 0 for name in procs}

        def reader(name, proc):
            fd = proc.stdout.fileno()
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    return
                outputs[name] += len(chunk)

        readers = [threading.Thread(target=reader, args=item, daemon=True) for item in procs.items()]
        for t in readers:
            t.start()
        tick = 0.01
        per_tick = max(1, int(rate * tick))
        pad = b"y" * (LINE_BYTES - len(b"steady 000000000 ") - 1)
        logs = [open(path, "ab", buffering=0) for path in paths]
        cpu_before = {name: cpu_seconds(proc.pid) for name, proc in procs.items()}
        start_time = time.monotonic()
        n = 0
        next_tick = start_time
        try:
            # Line n goes to file n % files: every tick writes per_tick lines,
            # each file's share in one write.
            while time.monotonic() - start_time < seconds:
                shares = {}
                for i in range(n, n + per_tick):
                    shares.setdefault(i % files, []).append(b"steady %09d %s\n" % (i, pad))
                for i, share in shares.items():
                    logs[i].write(b"".join(share))
                n += per_tick
                next_tick += tick
                time.sleep(max(0.0, next_tick - time.monotonic()))
        finally:
            for log in logs:
                log.close()
        time.sleep(1.5)
        result = {}
        for name, proc in procs.items():
            flowing = cpu_seconds(proc.pid) - cpu_before[name]
            _, usage = stop(proc)
            result[name] = (flowing, usage.ru_utime + usage.ru_stime, outputs[name])
        return n, result
    finally:
        shutil.rmtree(tmp)


def steady(rate, seconds, files, runs):
    rounds = [steady_round(rate, seconds, files) for _ in range(runs)]
    lines = rounds[0][0]
    medians = {name: [statistics.median(r[1][name][k] for r in rounds) for k in range(3)] for name in rounds[0][1]}
    print("%d lines/s for %g s (%d lines) over %d file%s, medians of %d run%s; CPU time (user+system) while the "
          "lines flow and of the whole run:"
          % (rate, seconds, lines, files, "s" if files > 1 else "", runs, "s" if runs > 1 else ""))
    anchor = medians["tail -F"]
    for name, (flowing, whole, out) in medians.items():
        print("  %-22s %7.1f ms = %.3f %% of a core (%.2fx tail -F), whole run %7.1f ms (%.2fx), %d bytes out"
              % (name, flowing * 1000, 100.0 * flowing / seconds, flowing / anchor[0] if anchor[0] else 0,
                 whole * 1000, whole / anchor[1] if anchor[1] else 0, out))
    plain, kept = medians["zedo tail"], medians[STATE]
    print("  zedo tail --state / zedo tail: CPU %.2fx while the lines flow, %.2fx over the whole run"
          % (kept[0] / plain[0] if plain[0] else 0, kept[1] / plain[1] if plain[1] else 0))


def bomb(mib):
    """zedo tail --state stops at the end of a log; meanwhile the log is
    rotated, its copy compressed, and the copy holds after the bytes already
    read MIB MiB of zeros (no line feed): at its next start zedo tail reads
    the rest of the log from FILE.1.gz, then the new FILE."""
    tmp = tempfile.mkdtemp()
    try:
        logs = os.path.join(tmp, "logs")
        scratch = os.path.join(tmp, "scratch")
        os.mkdir(logs)
        os.mkdir(scratch)
        path = os.path.join(logs, "app.log")
        state = os.path.join(tmp, "state")
        head = b"\0" * 200 + b"\n"
        with open(path, "wb") as f:
            f.write(head)
        env = dict(os.environ, TMPDIR=scratch)
        first = start(ZEDO, path, 100, env, state=state)
        deadline = time.monotonic() + 20
        while not os.path.exists(state):  # the first place is saved at the start
            if time.monotonic() > deadline:
                sys.exit("zedo tail never saved its place")
            time.sleep(0.05)
        stop(first)
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = b"\0" * (1 << 20)
        with open(path + ".1.gz.part", "wb") as f:
            f.write(packer.compress(head))
            for _ in range(mib):
                f.write(packer.compress(zeros))
            f.write(packer.flush())
        gz_size = os.path.getsize(path + ".1.gz.part")
        os.unlink(path)
        os.rename(path + ".1.gz.part", path + ".1.gz")
        with open(path, "wb") as f:
            f.write(b"end\n")
        t0 = time.monotonic()
        proc = start(ZEDO, path, 100, env, state=state)
        out = read_until(proc, b"\nend\n")
        took = time.monotonic() - t0
        peak = status_kib(proc.pid, "VmHWM")
        written = io_write_bytes(proc.pid)
        stop(proc)
        left = sorted(os.listdir(scratch)) + sorted(set(os.listdir(logs)) - {"app.log", "app.log.1.gz"})
        print("gzip of %d MiB of zeros (%d bytes) as FILE.1.gz, the rest of the log at a restart: "
              "%d bytes out in %.1f s" % (mib, gz_size, out, took))
        print("  zedo tail peak RSS %.1f MiB, written to storage %d bytes, files left behind: %s"
              % (peak / 1024.0, written, left if left else "none"))
    finally:
        shutil.rmtree(tmp)


def saves(rate, seconds, idle):
    """Counts the state file's replacements (each save renames a new file
    over it: a new inode) while lines flow and while none are written."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "app.log")
        state = path + ".state"
        open(path, "wb").close()
        proc = start(ZEDO, path, 100, state=state)
        wait_ready(proc, path)
        drain = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(proc.stdout.fileno(), 1 << 20), b"")],
                                 daemon=True)
        drain.start()
        time.sleep(0.5)

        def count(duration, write):
            changes, last = 0, os.stat(state).st_ino
            end = time.monotonic() + duration
            n, tick = 0, time.monotonic()
            per_tick = max(1, int(rate * 0.01))
            with open(path, "ab", buffering=0) as f:
                while time.monotonic() < end:
                    if write:
                        f.write(b"".join(b"save %09d\n" % (n + i) for i in range(per_tick)))
                        n += per_tick
                    tick += 0.01
                    time.sleep(max(0.0, tick - time.monotonic()))
                    ino = os.stat(state).st_ino
                    if ino != last:
                        changes, last = changes + 1, ino
            return changes

        flowing = count(seconds, True)
        time.sleep(1.0)  # the last batch's save
        idle_saves = count(idle, False)
        stop(proc)
        print("zedo tail --state saves: %.1f per second while %d lines/s flow (%d in %g s), "
              "%.1f per second while idle (%d in %g s)"
              % (flowing / seconds, rate, flowing, seconds, idle_saves / idle, idle_saves, idle))
    finally:
        shutil.rmtree(tmp)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mode = sys.argv[1]
    if mode == "burst":
        burst(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    elif mode == "steady":
        steady(int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else 20,
               int(sys.argv[4]) if len(sys.argv) > 4 else 1, int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    elif mode == "bomb":
        bomb(int(sys.argv[2]))
    elif mode == "saves":
        saves(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 5)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
