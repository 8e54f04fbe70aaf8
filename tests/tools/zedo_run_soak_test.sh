#!/usr/bin/env bash
# kill -9 soak of the agent's whole path: `zedo run --follow LOG --state F
# --spool D` is killed 20 times at random moments (fixed seed) while a
# writer appends 1,000 lines a second and rotates the log (rename; rename and
# gzip), and `zedo broker` goes down and up. Every line must reach the
# topic at least once, the first arrivals in the order written; a line may
# come again only after a kill (what was in flight then).
# The writer keeps one rotated copy, as a log rotated with "rotate 1" does:
# each rotation deletes the copy before. It rotates again (and writes on)
# only once the place the runner saved has left that copy: a runner slowed
# by a loaded machine and the kills may need longer than one rotation's
# time, and a line in a copy the writer deleted is lost by the writer, not
# by the runner. At least MIN_ROTATIONS are made all the same.
set -euo pipefail
exec python3 - <<'PY'
import gzip, os, random, re, shutil, signal, subprocess, sys, tempfile, threading, time

zedo = os.path.join(os.environ["ZEDO_BUILD_DIR"], "bin", "zedo")
work = tempfile.mkdtemp()
rng = random.Random(1515)
pid = os.getpid()
address = "127.%d.%d.%d" % ((pid >> 16) % 200 + 20, (pid >> 8) & 255, pid % 250 + 2)
log, state, spool = (os.path.join(work, n) for n in ("app.log", "app.state", "spool"))
procs = []


def spawn(args, **kw):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
    procs.append(p)
    return p


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


def topic():
    try:
        out = subprocess.run(["kcat", "-C", "-b", address + ":32018", "-t", "topic_tav_nmlog_os", "-e", "-q",
                              "-f", "%s\n"], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return []  # a slow read on a loaded machine: the caller reads again until its deadline
    return out.stdout.decode(errors="replace").splitlines()


MIN_ROTATIONS = 6


def saved_place():
    """The (dev, ino) pairs the saved place still needs: the followed file's
    and, while the rest of a rotated copy is read, that copy's."""
    try:
        with open(state) as f:
            text = f.read()
    except OSError:
        return None
    fields = dict(item.split("=", 1) for item in text.split() if "=" in item)
    try:
        needed = {(int(fields["dev"]), int(fields["ino"]))}
        if fields["rot"] == "1":
            needed.add((int(fields["rdev"]), int(fields["rino"])))
    except (KeyError, ValueError):
        return None
    return needed


class Writer(threading.Thread):
    RATE, ROTATE_EVERY = 1000, 3.0

    def __init__(self):
        super().__init__(daemon=True)
        self.written = 0
        self.rotations = 0
        # (dev, ino) of the copy the last rotation made: the file moved to
        # log.1 and, once compressed, log.1.gz (a place in it names either).
        self.rotated = set()
        self.stop = threading.Event()

    def copy_still_needed(self):
        needed = saved_place()
        return needed is None or bool(self.rotated & needed)

    def run(self):
        # The rate and the rotations keep to writing time: while a rotation
        # waits for the runner, no line is written either, so a slow runner
        # makes the soak longer, not the log.
        start = time.monotonic()
        next_rotation, gzip_next, held_since = start + self.ROTATE_EVERY, False, None
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_rotation and self.rotated and self.copy_still_needed():
                held_since = now if held_since is None else held_since
                time.sleep(0.01)
                continue
            if held_since is not None:
                start += now - held_since
                next_rotation += now - held_since
                held_since = None
            due = int((now - start) * self.RATE)
            if due > self.written:
                with open(log, "a") as f:
                    for i in range(self.written + 1, due + 1):
                        f.write("L%07d\n" % i)
                self.written = due
            if now >= next_rotation:
                info = os.stat(log)
                self.rotate(gzip_next)
                self.rotated = {(info.st_dev, info.st_ino)}
                if gzip_next:
                    info = os.stat(log + ".1.gz")
                    self.rotated.add((info.st_dev, info.st_ino))
                self.rotations += 1
                gzip_next = not gzip_next
                next_rotation += self.ROTATE_EVERY
            time.sleep(0.01)

    @staticmethod
    def rotate(compress):
        for old in (log + ".1", log + ".1.gz"):
            if os.path.exists(old):
                os.unlink(old)
        os.rename(log, log + ".1")
        open(log, "a").close()
        if compress:
            with open(log + ".1", "rb") as src, gzip.open(log + ".1.gz.tmp", "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.rename(log + ".1.gz.tmp", log + ".1.gz")
            os.unlink(log + ".1")


def runner():
    err = open(os.path.join(work, "run.err"), "ab")
    return spawn([zedo, "run", "--follow", log, "--state", state, "--spool", spool, "--proxy", address,
                  "--interval", "50", "--retry", "1", "--speed", "5000", "--log-level", "error"],
                 stdout=subprocess.DEVNULL, stderr=err)


failures = []
try:
    broker = spawn([zedo, "broker", "--address", address], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if not broker.stdout.readline().startswith(b"proxy "):
        raise SystemExit("FAILED: zedo broker did not start")
    open(log, "w").close()
    run = runner()
    # The first run takes its place at the log's end (it saves it at once)
    # before the writer starts: lines written before that are not its own.
    deadline = time.monotonic() + 60
    while saved_place() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if saved_place() is None:
        raise SystemExit("FAILED: the first run saved no place")
    writer = Writer()
    writer.start()
    broker_down_at = time.monotonic() + 4
    for kill in range(20):
        time.sleep(rng.uniform(0.6, 1.4))
        if time.monotonic() >= broker_down_at:
            broker.send_signal(signal.SIGUSR1)
            time.sleep(rng.uniform(0.3, 0.8))
            broker.send_signal(signal.SIGUSR2)
            broker_down_at = time.monotonic() + 4
        run.kill()
        run.wait()
        run = runner()
    deadline = time.monotonic() + 120
    while writer.rotations < MIN_ROTATIONS and time.monotonic() < deadline:
        time.sleep(0.1)
    if writer.rotations < MIN_ROTATIONS:
        failures.append("only %d rotations: the runner never left the rotated copy" % writer.rotations)
    time.sleep(1.0)
    writer.stop.set()
    writer.join()
    total = writer.written
    expected = ["L%07d" % i for i in range(1, total + 1)]
    deadline = time.monotonic() + 180
    messages = []
    while time.monotonic() < deadline:
        read = topic()
        if read:  # the topic only grows: a read that timed out keeps the last one
            messages = [m for m in read if re.fullmatch(r"L\d{7}", m)]
        if set(expected) <= set(messages):
            break
        time.sleep(1)
    run.send_signal(signal.SIGTERM)
    if run.wait(timeout=60) != 143:
        failures.append("the last run did not end with 143 on SIGTERM")
    missing = sorted(set(expected) - set(messages))
    if missing:
        failures.append("%d of %d lines never reached the topic, first %s" % (len(missing), total, missing[:5]))
    seen, first_order, repeats = set(), [], 0
    for m in messages:
        if m in seen:
            repeats += 1
        else:
            seen.add(m)
            first_order.append(m)
    if first_order != sorted(first_order):
        failures.append("lines arrived out of order")
    print("soak: %d lines written, %d messages, %d repeats over 20 kills and %d rotations"
          % (total, len(messages), repeats, writer.rotations), file=sys.stderr)
finally:
    if failures:
        try:
            sys.stderr.write(open(os.path.join(work, "run.err")).read()[-4000:])
        except OSError:
            pass
    cleanup()
for f in failures:
    print("FAILED: " + f, file=sys.stderr)
sys.exit(1 if failures else 0)
PY
