#!/usr/bin/env bash
# Side-by-side cost of collection: orvmetricd against collectd, both reading
# cpu, memory, load, network interfaces, disk I/O and disk space every second
# and writing every value to local files, both running at the same time.
# Prints CPU, anonymous, resident and proportional memory (PSS) and wake-ups
# (voluntary context switches) per second of each, the ratios, and where
# orvmetricd's PSS goes ("pss alone": the PSS with every library but libc
# counted in full, as on a node where nothing else maps them; on a busy
# build machine the plain PSS depends on what else runs). Then measures the shipped configuration (config/)
# alone, and runs ./ingest.sh (HTTP ingest) if present, unless INGEST=0.
#
#   bench/compare/compare.sh [SECONDS]      (default 60)
#
# Uses build/orvmetricd (built if missing) and /usr/sbin/collectd
# (collectd-core), each started from its binary with a configuration of this
# script's own in a temporary directory, never as a system service; nothing
# listens on the network.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-60}"
daemon="${ORVMETRICD:-$root/build/orvmetricd}"
collectd="${COLLECTD:-/usr/sbin/collectd}"

if [[ ! -x "$daemon" ]]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  make -C "$root/build" -j"${JOBS:-6}" orvmetricd >/dev/null
fi
[[ -x "$collectd" ]] || { echo "collectd not found (Debian package collectd-core)" >&2; exit 1; }

d="$(mktemp -d)"
trap 'rm -rf "$d"' EXIT

# orvmetricd: the same metric set, line protocol into a file.
cat >"$d/collectors.json" <<JSON
{"cpustat": {}, "memstat": {}, "loadavg": {}, "netstat": {"include_devices": [$(ls /sys/class/net | sed 's/.*/"&"/' | paste -sd,)]}, "iostat": {}, "diskstat": {}}
JSON
echo '{}' >"$d/router.json"
cat >"$d/sinks.json" <<JSON
{"file": {"type": "stdout", "output_file": "$d/orvmetricd.lp"}}
JSON
cat >"$d/config.json" <<JSON
{"interval": "1s", "collectors": "$d/collectors.json", "router": "$d/router.json", "sinks": "$d/sinks.json"}
JSON

# collectd: cpu, memory, load, interface, disk, df into CSV files.
mkdir -p "$d/csv"
cat >"$d/collectd.conf" <<CONF
Hostname "bench"
FQDNLookup false
BaseDir "$d"
PIDFile "$d/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin interface
LoadPlugin disk
LoadPlugin df
LoadPlugin csv
<Plugin csv>
  DataDir "$d/csv"
</Plugin>
CONF
"$collectd" -t -C "$d/collectd.conf" 2>"$d/collectd-check.err" || { cat "$d/collectd-check.err" >&2; exit 1; }

echo "machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg); $secs s each, side by side"
# PRELOAD=<library> starts the daemon with that allocator (LD_PRELOAD), as
# bench/compare/allocators.sh does.
preload=()
[[ -n "${PRELOAD:-}" ]] && preload=(env "LD_PRELOAD=$PRELOAD")
python3 "$here/measure.py" "$secs" -- "${preload[@]}" "$daemon" -config "$d/config.json" -log "$d/orvmetricd.log" >"$d/orv.json" &
o=$!
python3 "$here/measure.py" "$secs" -- "$collectd" -f -C "$d/collectd.conf" >"$d/cd.json" 2>"$d/collectd.err" &
c=$!
wait $o $c
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$d/orv.json" "$d/cd.json" "$d/orvmetricd.lp" "$d/csv" <<'PY'
import json, os, sys
o = json.load(open(sys.argv[1])); c = json.load(open(sys.argv[2]))
lines = sum(1 for _ in open(sys.argv[3])) if os.path.exists(sys.argv[3]) else 0
values = 0
for dp, _, files in os.walk(sys.argv[4]):
    for f in files:
        with open(os.path.join(dp, f)) as fh:
            values += max(0, sum(1 for _ in fh) - 1)
def row(name, r, n):
    print(f"{name:11s} cpu {1000*r['cpu_s']/r['wall_s']:7.2f} ms/s  anon {r['anon_kb']/1024:6.2f} MB  "
          f"rss {r['rss_kb']/1024:6.2f} MB  pss {r['pss_kb']/1024:6.2f} MB  "
          f"pss alone {r['pss_alone_kb']/1024:6.2f} MB  wake-ups {r['wakeups']/r['wall_s']:7.1f} /s  "
          f"(preempted {r['preempted']/r['wall_s']:6.1f} /s)  threads {r['threads']:3d}  "
          f"records {n}")
row("orvmetricd", o, lines)
row("collectd", c, values)
ratio = lambda a, b: a / b if b else float("nan")
print(f"ratio orvmetricd/collectd: cpu {ratio(o['cpu_s'], c['cpu_s']):.2f} (goal <= 0.2)  "
      f"anon {ratio(o['anon_kb'], c['anon_kb']):.2f} (goal <= 1)  rss {ratio(o['rss_kb'], c['rss_kb']):.2f}  "
      f"pss {ratio(o['pss_kb'], c['pss_kb']):.2f} (goal <= 1)  "
      f"pss alone {ratio(o['pss_alone_kb'], c['pss_alone_kb']):.2f}  "
      f"wake-ups {ratio(o['wakeups'], c['wakeups']):.2f} (goal <= 0.4)")
for name, r in (("orvmetricd", o), ("collectd", c)):
    parts = [f"{k} {v}" for k, v in r["pss_by_mapping"].items() if v >= 32]
    print(f"{name} pss by mapping (kB, >= 32): " + ", ".join(parts))
if o["exit"] != 0:
    print(f"orvmetricd exit code {o['exit']}")
PY

# The shipped configuration alone (its status endpoint on a free port).
mkdir -p "$d/shipped"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
python3 - "$root/config" "$d/shipped" "$port" <<'PY'
import json, os, sys
src, dst, port = sys.argv[1:4]
cfg = json.load(open(os.path.join(src, "config.json")))
for key in ("collectors", "router", "sinks", "receivers"):
    if key in cfg:
        cfg[key] = os.path.join(src, os.path.basename(cfg[key]))
cfg["status_address"] = f"127.0.0.1:{port}"
json.dump(cfg, open(os.path.join(dst, "config.json"), "w"))
PY
shipped_secs=$(( secs < 30 ? secs : 30 ))
python3 "$here/measure.py" "$shipped_secs" -- "${preload[@]}" "$daemon" -config "$d/shipped/config.json" -log "$d/shipped.log" >"$d/shipped.json"
python3 - "$d/shipped.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"shipped configuration: rss {r['rss_kb']/1024:.2f} MB  pss {r['pss_kb']/1024:.2f} MB (goal < 3)  "
      f"pss alone {r['pss_alone_kb']/1024:.2f} MB  "
      f"private {r['private_kb']/1024:.2f} MB  anon {r['anon_kb']/1024:.2f} MB")
print("shipped pss by mapping (kB, >= 32): " + ", ".join(f"{k} {v}" for k, v in r["pss_by_mapping"].items() if v >= 32))
PY

if [[ -x "$here/ingest.sh" && "${INGEST:-1}" != 0 ]]; then
  "$here/ingest.sh"
fi
