#!/usr/bin/env python3
"""Runs one command for a while and prints what it cost, as one JSON line.

Usage: measure.py SECONDS -- COMMAND...

CPU time and context switches (voluntary ones are the wake-ups; the
involuntary ones depend on the machine's load) come from wait4 (the whole life of the
process, threads that ended included); anonymous and resident memory are
read from /proc shortly before the process is stopped with SIGTERM.
"""
import json
import os
import signal
import sys
import time


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    secs = float(sys.argv[1])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    out = open(os.environ.get("MEASURE_STDOUT", os.devnull), "wb")
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.dup2(out.fileno(), 1)
        os.execvp(cmd[0], cmd)
    time.sleep(secs)
    anon = status_kb(pid, "RssAnon")
    rss = status_kb(pid, "VmRSS")
    threads = len(os.listdir(f"/proc/{pid}/task")) if os.path.isdir(f"/proc/{pid}/task") else 0
    os.kill(pid, signal.SIGTERM)
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - start
    print(json.dumps({
        "wall_s": wall,
        "cpu_s": ru.ru_utime + ru.ru_stime,
        "wakeups": ru.ru_nvcsw,       # voluntary: the process went to sleep and was woken
        "preempted": ru.ru_nivcsw,    # involuntary: depends on the machine's load
        "anon_kb": anon,
        "rss_kb": rss,
        "threads": threads,
        "exit": os.waitstatus_to_exitcode(status),
    }))


if __name__ == "__main__":
    main()
