#!/usr/bin/env python3
"""Runs one command for a while and prints what it cost, as one JSON line.

Usage: measure.py SECONDS -- COMMAND...

CPU time and context switches (voluntary ones are the wake-ups; the
involuntary ones depend on the machine's load) come from wait4 (the whole life of the
process, threads that ended included); anonymous, resident and proportional
memory are read from /proc shortly before the process is stopped with SIGTERM.

The proportional set size (PSS) charges each shared page to the processes
mapping it in equal parts, so it is what the process costs the node; its
breakdown by mapping ("pss_by_mapping": the binary's text, its read-only
data, each library, heap and other anonymous memory) says where it goes.
The shared libraries' share depends on what else runs on the machine;
"pss_alone_kb" counts their resident pages in full, as on a node where
nothing else maps them (libc and the loader excepted).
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


def pss_by_mapping(pid):
    """Pss in kB per mapping (file and permissions, or [heap], [anon] ...)."""
    totals = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if not fields[0].endswith(":"):
                    path = fields[5] if len(fields) > 5 else "[anon]"
                    name = f"{os.path.basename(path)} {fields[1]}"
                elif fields[0] == "Pss:" and name is not None:
                    totals[name] = totals.get(name, 0) + int(fields[1])
    except OSError:
        pass
    return dict(sorted(totals.items(), key=lambda kv: -kv[1]))


def alone_kb(pid):
    """The PSS the process would have if no other process mapped its
    libraries: each library's resident pages counted in full (Rss instead
    of Pss), except the C library and the dynamic loader, which every
    process on a node maps. On a shared build machine the libraries' share
    depends on what else runs; this figure does not."""
    total = 0
    path = None
    rss = 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if not fields[0].endswith(":"):
                    path = fields[5] if len(fields) > 5 else ""
                elif fields[0] == "Rss:":
                    rss = int(fields[1])
                elif fields[0] == "Pss:":
                    base = os.path.basename(path or "")
                    lib = ".so" in base and not base.startswith(("libc.so", "ld-linux"))
                    total += rss if lib else int(fields[1])
    except OSError:
        pass
    return total


def rollup_kb(pid, key):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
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
    pss = rollup_kb(pid, "Pss")
    alone = alone_kb(pid)
    private = rollup_kb(pid, "Private_Clean") + rollup_kb(pid, "Private_Dirty")
    by_mapping = pss_by_mapping(pid)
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
        "pss_kb": pss,
        "pss_alone_kb": alone,
        "private_kb": private,
        "pss_by_mapping": by_mapping,
        "threads": threads,
        "exit": os.waitstatus_to_exitcode(status),
    }))


if __name__ == "__main__":
    main()
