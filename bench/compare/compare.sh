#!/usr/bin/env bash
# Side-by-side cost of collection: orvmetricd against collectd, both reading
# cpu, memory, load, network interfaces, disk I/O and disk space every second
# and writing every value to local files, both running at the same time.
# Prints CPU, anonymous and resident memory and wake-ups (voluntary context
# switches) per second of each, and the ratios. Then runs ./ingest.sh (HTTP ingest) if present.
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
python3 "$here/measure.py" "$secs" -- "$daemon" -config "$d/config.json" -log "$d/orvmetricd.log" >"$d/orv.json" &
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
          f"rss {r['rss_kb']/1024:6.2f} MB  wake-ups {r['wakeups']/r['wall_s']:7.1f} /s  "
          f"(preempted {r['preempted']/r['wall_s']:6.1f} /s)  threads {r['threads']:3d}  "
          f"records {n}")
row("orvmetricd", o, lines)
row("collectd", c, values)
ratio = lambda a, b: a / b if b else float("nan")
print(f"ratio orvmetricd/collectd: cpu {ratio(o['cpu_s'], c['cpu_s']):.2f} (goal <= 0.33)  "
      f"anon {ratio(o['anon_kb'], c['anon_kb']):.2f} (goal <= 1)  rss {ratio(o['rss_kb'], c['rss_kb']):.2f}  "
      f"wake-ups {ratio(o['wakeups'], c['wakeups']):.2f} (goal <= 1)")
if o["exit"] != 0:
    print(f"orvmetricd exit code {o['exit']}")
PY

if [[ -x "$here/ingest.sh" ]]; then
  "$here/ingest.sh"
fi
