#!/usr/bin/env python3
"""Times whole commands side by side, interleaved round by round so that the
load of a shared machine falls on all of them alike. Prints, for each group,
the median wall and CPU (user + system) time of every command and the ratio
of its median to the first command's, the baseline: a ratio below 1 means
the command took less time than the baseline, above 1 more.

  compare_commands.py ROUNDS [--items N] 'group title' 'cmd1' 'cmd2' ... [-- 'title' ...]

With --items, each command handles N items (entries, lines) and the CPU
time per item is shown too.
"""
import os
import shlex
import statistics
import sys
import time


def run_once(argv):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise SystemExit("command failed: " + " ".join(argv))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    rounds = int(sys.argv[1])
    args = sys.argv[2:]
    items = 0
    if args[:1] == ["--items"]:
        items = int(args[1])
        args = args[2:]
    groups, current = [], None
    for arg in args:
        if arg == "--":
            current = None
        elif current is None:
            current = (arg, [])
            groups.append(current)
        else:
            current[1].append(arg)
    for title, commands in groups:
        argvs = [shlex.split(c) for c in commands]
        for argv in argvs:  # warm-up
            run_once(argv)
        walls = [[] for _ in commands]
        cpus = [[] for _ in commands]
        for _ in range(rounds):
            for i, argv in enumerate(argvs):
                wall, cpu = run_once(argv)
                walls[i].append(wall)
                cpus[i].append(cpu)
        baseline = " ".join([os.path.basename(argvs[0][0])] + argvs[0][1:])
        print(f"\n{title} ({rounds} interleaved rounds; medians)")
        print(f"  ratio = median time / median time of '{baseline}' (below 1: less time than it)")
        per_item = f" {'cpu us/item':>12}" if items else ""
        print(f"  {'command':<44} {'wall ms':>9} {'cpu ms':>9} {'wall ratio':>11} {'cpu ratio':>10}{per_item}")
        base_wall = statistics.median(walls[0])
        base_cpu = statistics.median(cpus[0])
        for i, argv in enumerate(argvs):
            command = " ".join([os.path.basename(argv[0])] + argv[1:])
            w = statistics.median(walls[i])
            c = statistics.median(cpus[i])
            per_item = f" {c * 1e6 / items:12.2f}" if items else ""
            print(f"  {command[:44]:<44} {w * 1000:9.1f} {c * 1000:9.1f} {w / base_wall:11.2f} {c / base_cpu:10.2f}"
                  f"{per_item}")


if __name__ == "__main__":
    main()
