#!/usr/bin/env bash
# zedo tail with many files and one state file, every check on the lines
# that came out ("PATH: LINE"):
#  1. 2,000 files, 20,000 lines appended at random; files read to their end
#     deleted, some created again at the same path: every line once, in
#     order per file, a file created again read from its beginning;
#  2. 1,000 busy files under `ulimit -n 64`, with --max-open-files 32 and
#     with the default bound (more than the descriptors): nothing lost, and
#     after SIGTERM a restart from the state file prints the lines written
#     while it was stopped;
#  3. three files, each rotated three times in its own way (FILE.N; FILE.N
#     with FILE.2 and older gzipped; FILE-YYYYMMDD) while the tail is held
#     up with SIGSTOP, then while it is stopped (SIGTERM, a restart from the
#     state, one log missing then, awaited for its saved place): every line
#     once, in order;
#  4. kill -9 at random moments while 200 files are written and some
#     rotated: every line at least once, and a line comes again only at the
#     start of a run after a kill.
# By hand: ZEDO_TAIL_MANY_SCALE (default 1) scales the numbers of files and
# lines; ZEDO_TAIL_MANY_CASES="1 3a" runs only those cases.
set -euo pipefail
: "${ZEDO_BUILD_DIR:?}"
command -v python3 >/dev/null || { echo "python3 is missing: skipped"; exit 77; }
export ZEDO_TAIL_MANY_SCALE=${ZEDO_TAIL_MANY_SCALE:-1}
exec python3 - <<'PY'
import gzip, os, random, resource, shutil, signal, subprocess, sys, tempfile, threading, time

zedo = os.path.join(os.environ["ZEDO_BUILD_DIR"], "bin", "zedo")
scale = float(os.environ["ZEDO_TAIL_MANY_SCALE"])
work = tempfile.mkdtemp(prefix="zedo-tail-many.")
rng = random.Random(4242)
failures = []
runs = []  # every Tail started, for the cleanup and the logs shown on a failure
WAIT = 90  # seconds any one state may take to come


def scaled(n, least):
    return max(least, int(n * scale))


def fail(what):
    failures.append(what)
    print("FAILED: " + what, file=sys.stderr)


def wait_until(what, predicate, tail=None, limit=WAIT):
    """Polls predicate until it holds; False (a failure) when the time is up
    or tail ended meanwhile."""
    deadline = time.monotonic() + limit
    while not predicate():
        if tail is not None and tail.proc.poll() is not None:
            fail("%s ended (%d) while waiting for %s" % (tail.name, tail.proc.returncode, what))
            return False
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
            return False
        time.sleep(0.05)
    return True


class Tail:
    """One run of zedo tail; its lines, as (path, text), read on a thread."""

    def __init__(self, files, state, options=(), nofile=None):
        self.name = "tail%d" % len(runs)
        self.err_path = os.path.join(work, self.name + ".err")
        self.lines = []
        self.count = {}
        self.garbled = []
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([zedo, "tail", "--interval", "100", "--state", state, *options, *files],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                         preexec_fn=limit)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        runs.append(self)

    def read(self):
        rest = b""
        fd = self.proc.stdout.fileno()
        while True:
            block = os.read(fd, 1 << 20)
            if not block:
                break  # a line cut short by a kill never came out whole: it is not counted
            rest += block
            *whole, rest = rest.split(b"\n")
            for line in whole:
                path, sep, text = line.decode(errors="replace").partition(": ")
                if not sep:
                    self.garbled.append(line)
                    continue
                self.lines.append((path, text))
                self.count[path] = self.count.get(path, 0) + 1

    def out(self, path):
        return self.count.get(path, 0)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=WAIT)
        self.reader.join()
        if self.garbled:
            fail("%s: lines without a path, first %r" % (self.name, self.garbled[:3]))
        if sig == signal.SIGTERM and code != 0:
            fail("%s: ended with %d on SIGTERM, not 0" % (self.name, code))
        return code

    def by_path(self):
        out = {}
        for path, text in self.lines:
            out.setdefault(path, []).append(text)
        return out


class Logs:
    """What the writer wrote: every path's lines in order, numbered per path
    across rotations and re-creations, so that each text is its own."""

    def __init__(self, directory, count, initial=True):
        os.makedirs(directory)
        self.paths = [os.path.join(directory, "f%04d.log" % i) for i in range(count)]
        self.lines = {p: [] for p in self.paths}
        for p in self.paths:
            with open(p, "w") as f:
                f.write("from before the start\n" if initial else "")

    def append(self, path, n=1):
        with open(path, "a") as f:
            for _ in range(n):
                text = "%s line %d" % (os.path.basename(path), len(self.lines[path]))
                self.lines[path].append(text)
                f.write(text + "\n")

    def total(self, paths=None):
        return sum(len(self.lines[p]) for p in (paths or self.paths))


def started(tail, state):
    """The first places are saved before the first line is read."""
    return wait_until(tail.name + " to save its first places", lambda: os.path.exists(state), tail)


def all_out(tail, expected, what):
    """Waits until every path has as many lines out as expected."""
    return wait_until(what, lambda: all(tail.out(p) >= len(v) for p, v in expected.items()), tail)


def check_exact(what, got, expected):
    """Every line once, in order, per path; nothing from a path not written."""
    bad = [p for p in set(got) | set(expected) if got.get(p, []) != expected.get(p, [])]
    for p in sorted(bad)[:3]:
        g, e = got.get(p, []), expected.get(p, [])
        at = next((i for i in range(min(len(g), len(e))) if g[i] != e[i]), min(len(g), len(e)))
        fail("%s: %s: %d lines out, %d written; first difference at %d: out %r, written %r"
             % (what, p, len(g), len(e), at, g[at:at + 2], e[at:at + 2]))
    return not bad


def since(logs, marks):
    """The lines of each path written after marks (counts per path)."""
    return {p: logs.lines[p][marks.get(p, 0):] for p in logs.paths if len(logs.lines[p]) > marks.get(p, 0)}


# 1. 2,000 files from a glob, 20,000 lines at random; deletions and
# re-creations of files read to their end.
def many_files():
    logs = Logs(os.path.join(work, "c1"), scaled(2000, 50))
    state = os.path.join(work, "c1.state")
    tail = Tail(sorted(logs.paths), state)  # as a shell's glob gives them
    if not started(tail, state):
        return
    lines, rounds = scaled(20000, 500), 4
    deleted, gone = [], set()
    for r in range(rounds):
        live = [p for p in logs.paths if p not in gone]
        for _ in range(lines // rounds):
            logs.append(rng.choice(live))
        if r == rounds - 1:
            break
        # Files read to their end are deleted; half of them come again at
        # once, the rest a round later (the last ones stay away); writing to
        # the others goes on meanwhile.
        victims = rng.sample(live, max(2, len(live) // 100))
        if not all_out(tail, {p: logs.lines[p] for p in victims}, "the files to delete to be read to their end"):
            return
        for p in victims:
            os.unlink(p)
        gone.update(victims)
        for p in deleted:  # deleted a round ago
            logs.append(p, 3)
            gone.discard(p)
        deleted = victims[len(victims) // 2:]
        for p in victims[:len(victims) // 2]:
            logs.append(p, 3)  # created again at once: read from its beginning
            gone.discard(p)
    all_out(tail, logs.lines, "case 1: every line out")
    tail.stop()
    check_exact("case 1 (%d files, %d lines)" % (len(logs.paths), logs.total()), tail.by_path(),
                {p: v for p, v in logs.lines.items() if v})


# 2. More busy files than descriptors; a stop and a restart from the state.
def few_descriptors(name, options):
    logs = Logs(os.path.join(work, name), scaled(1000, 100))
    state = os.path.join(work, name + ".state")
    tail = Tail(logs.paths, state, options, nofile=64)
    if not started(tail, state):
        return
    for _ in range(10):
        for p in rng.sample(logs.paths, len(logs.paths)):
            logs.append(p)
    all_out(tail, logs.lines, "%s: every line out" % name)
    tail.stop()
    check_exact(name + ", first run", tail.by_path(), logs.lines)
    marks = {p: len(v) for p, v in logs.lines.items()}
    for p in logs.paths:
        logs.append(p, rng.randint(1, 3))  # while stopped
    again = Tail(logs.paths, state, options, nofile=64)
    for p in rng.sample(logs.paths, len(logs.paths) // 2):
        logs.append(p)  # while it starts and runs
    expected = since(logs, marks)
    all_out(again, expected, "%s: the lines written while stopped" % name)
    again.stop()
    check_exact(name + ", after the restart", again.by_path(), expected)


# 3. Rotations while the tail is held up (SIGSTOP) or stopped (SIGTERM).
SCHEMES = ("numbered", "compressed", "dated")


def rotate(path, scheme, n, create=True):
    """The n-th rotation of path (n from 1) in scheme's way."""
    if scheme == "dated":
        os.rename(path, "%s-202612%02d" % (path, 10 + n))
    else:
        for k in range(n, 0, -1):  # FILE.k -> FILE.k+1, plain or gzipped
            for ext in ("", ".gz"):
                if os.path.exists("%s.%d%s" % (path, k, ext)):
                    os.rename("%s.%d%s" % (path, k, ext), "%s.%d%s" % (path, k + 1, ext))
        os.rename(path, path + ".1")
        if scheme == "compressed" and os.path.exists(path + ".2"):
            with open(path + ".2", "rb") as src, gzip.open(path + ".2.gz.tmp", "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.rename(path + ".2.gz.tmp", path + ".2.gz")
            os.unlink(path + ".2")
    if create:
        open(path, "a").close()


def rotations(held):
    name = "c3-" + ("held" if held else "stopped")
    directory = os.path.join(work, name)
    os.makedirs(directory)
    paths = {s: os.path.join(directory, s + ".log") for s in SCHEMES}
    logs = Logs(os.path.join(directory, "unused"), 0)
    for p in paths.values():
        open(p, "w").write("from before the start\n")
        logs.paths.append(p)
        logs.lines[p] = []
    state = os.path.join(work, name + ".state")
    tail = Tail(list(paths.values()), state)
    if not started(tail, state):
        return
    for p in paths.values():
        logs.append(p, 5)
    if not all_out(tail, logs.lines, name + ": the lines before the rotations"):
        return
    if held:
        tail.proc.send_signal(signal.SIGSTOP)
    else:
        tail.stop()
        first, marks = tail, {p: len(v) for p, v in logs.lines.items()}
    for scheme, p in paths.items():
        logs.append(p, 5)  # not read before the rotation
        for n in (1, 2, 3):
            # Stopped, the dated log is missing at the restart: its saved
            # place waits for it.
            last_missing = not held and scheme == "dated" and n == 3
            rotate(p, scheme, n, create=not last_missing)
            if not last_missing:
                logs.append(p, 5)
    if held:
        tail.proc.send_signal(signal.SIGCONT)
        all_out(tail, logs.lines, name + ": every line out after SIGCONT")
        tail.stop()
        check_exact(name, tail.by_path(), logs.lines)
        return
    check_exact(name + ", before the stop", first.by_path(), {p: v[:marks[p]] for p, v in logs.lines.items()})
    tail = Tail(list(paths.values()), state)
    dated = paths["dated"]
    others = {p: v[marks[p]:] for p, v in logs.lines.items() if p != dated}
    if not all_out(tail, others, name + ": the logs there read after the restart"):
        return
    # Its rotated copies are read when it appears again.
    logs.append(dated, 5)
    expected = since(logs, marks)
    all_out(tail, expected, name + ": every line out after the restart")
    tail.stop()
    check_exact(name + ", after the restart", tail.by_path(), expected)


# 4. kill -9 at random moments while 200 files are written, some rotated.
class Writer(threading.Thread):
    RATE, ROTATE_EVERY = 2000, 0.5

    def __init__(self, logs, rotated):
        super().__init__(daemon=True)
        self.logs, self.rotated = logs, rotated
        self.rotations = {p: 0 for p in rotated}
        self.halt = threading.Event()
        self.rng = random.Random(99)

    def run(self):
        written, start = 0, time.monotonic()
        next_rotation = start + self.ROTATE_EVERY
        while not self.halt.is_set():
            due = int((time.monotonic() - start) * self.RATE * scale)
            for _ in range(due - written):
                self.logs.append(self.rng.choice(self.logs.paths))
            written = max(written, due)
            if time.monotonic() >= next_rotation:
                p = self.rng.choice(self.rotated)
                self.rotations[p] += 1
                rotate(p, "numbered", self.rotations[p])
                next_rotation += self.ROTATE_EVERY
            time.sleep(0.01)


def check_runs(what, outputs, logs):
    """Every line at least once; within a run, each path's lines follow one
    another as written; a run starts a path at most where the runs before it
    reached, again from an earlier line only after a kill."""
    reached = {p: -1 for p in logs.paths}
    repeats, bad = 0, []
    for run, lines in enumerate(outputs):
        last = {}
        for path, text in lines:
            number = text.rsplit(" ", 1)[-1]
            seq = int(number) if path in reached and number.isdigit() else None
            if seq is None or logs.lines[path][seq:seq + 1] != [text]:
                bad.append("run %d: %s: a line never written: %r" % (run, path, text))
                continue
            if path in last:
                ok = seq == last[path] + 1
            else:
                ok = seq <= reached[path] + 1 and (run > 0 or seq == reached[path] + 1)
            if not ok:
                bad.append("run %d: %s: line %d after %s (reached %d)" % (run, path, seq, last.get(path), reached[path]))
            repeats += seq <= reached[path]
            last[path] = seq
            reached[path] = max(reached[path], seq)
    missing = [p for p in logs.paths if reached[p] != len(logs.lines[p]) - 1]
    for p in missing[:3]:
        bad.append("%s: %d lines written, out up to line %d" % (p, len(logs.lines[p]), reached[p]))
    for b in bad[:5]:
        fail(what + ": " + b)
    print("%s: %d lines written, %d repeated after kills" % (what, logs.total(), repeats), file=sys.stderr)


def kill_loop():
    logs = Logs(os.path.join(work, "c4"), scaled(200, 40))
    state = os.path.join(work, "c4.state")
    tail = Tail(logs.paths, state)
    if not started(tail, state):
        return
    writer = Writer(logs, logs.paths[:20])
    writer.start()
    outputs = []
    for _ in range(10):
        time.sleep(rng.uniform(0.3, 2.0))  # a random moment of the writer's run
        tail.stop(signal.SIGKILL)
        outputs.append(tail.lines)
        tail = Tail(logs.paths, state)
    time.sleep(rng.uniform(0.3, 2.0))
    writer.halt.set()
    writer.join()
    wait_until("case 4: every line out at least once", lambda: covered(outputs + [tail.lines], logs), tail)
    tail.stop()
    outputs.append(tail.lines)
    check_runs("case 4 (%d files, %d rotations, 10 kills)" % (len(logs.paths), sum(writer.rotations.values())),
               outputs, logs)


def covered(outputs, logs):
    seen = {}
    for lines in outputs:
        for path, text in list(lines):
            seen.setdefault(path, set()).add(text)
    return all(len(seen.get(p, ())) >= len(v) for p, v in logs.lines.items())


try:
    cases = [("1", many_files), ("2a", lambda: few_descriptors("c2-bounded", ["--max-open-files", "32"])),
             ("2b", lambda: few_descriptors("c2-default", [])), ("3a", lambda: rotations(True)),
             ("3b", lambda: rotations(False)), ("4", kill_loop)]
    only = os.environ.get("ZEDO_TAIL_MANY_CASES", "").split()
    for name, case in cases:
        if only and name not in only:
            continue
        began, before = time.monotonic(), len(failures)
        case()
        print("case %s: %.1f s%s" % (name, time.monotonic() - began, "" if len(failures) == before else ", FAILED"),
              file=sys.stderr)
finally:
    for t in runs:
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()
    if failures:
        for t in runs:
            text = open(t.err_path, errors="replace").read()
            if text.strip():
                sys.stderr.write("--- %s stderr (end):\n%s\n" % (t.name, text[-2000:]))
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
PY
