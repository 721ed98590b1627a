#!/usr/bin/env bash
# Builds the daemon with its code laid out from a training profile: an
# instrumented build (ORV_PGO_GENERATE), a training run with the comparison's
# collectors and with the shipped configuration, then the same build tree
# compiled from the profile (ORV_PGO_USE). Prints the path of the daemon;
# compare it with ORVMETRICD=<path> bench/compare/compare.sh.
#
#   bench/compare/pgo.sh [BUILD_DIR]      (default build-pgo)
#
# The training run starts the daemon from its binary with configurations in
# a temporary directory (the status endpoint on a free loopback port),
# writing records to a file; nothing is sent anywhere.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath -m "${1:-$root/build-pgo}")"
jobs="${JOBS:-6}"
profile="$build/pgo-profile"

d="$(mktemp -d)"
trap 'rm -rf "$d"' EXIT

# Both stages in one tree: the profile names the objects by their paths.
rm -rf "$profile"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF -DORV_BENCH=OFF \
  -DORV_PGO_GENERATE=ON -DORV_PGO_USE=OFF -DORV_PGO_DIR="$profile" >/dev/null
make -C "$build" -j"$jobs" orvmetricd >"$d/build-generate.log" 2>&1 || { tail -n 30 "$d/build-generate.log"; exit 1; }

cat >"$d/collectors.json" <<JSON
{"cpustat": {}, "memstat": {}, "loadavg": {}, "netstat": {"include_devices": [$(ls /sys/class/net | sed 's/.*/"&"/' | paste -sd,)]}, "iostat": {}, "diskstat": {}}
JSON
echo '{}' >"$d/router.json"
echo "{\"file\": {\"type\": \"stdout\", \"output_file\": \"$d/records.lp\"}}" >"$d/sinks.json"
echo "{\"interval\": \"1s\", \"collectors\": \"$d/collectors.json\", \"router\": \"$d/router.json\", \"sinks\": \"$d/sinks.json\"}" >"$d/compare.json"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
python3 - "$root/config" "$d" "$port" <<'PY'
import json, os, sys
src, dst, port = sys.argv[1:4]
cfg = json.load(open(os.path.join(src, "config.json")))
for key in ("collectors", "router", "receivers"):
    if key in cfg:
        cfg[key] = os.path.join(src, os.path.basename(cfg[key]))
cfg["sinks"] = os.path.join(dst, "sinks.json")
cfg["status_address"] = f"127.0.0.1:{port}"
cfg["interval"] = "1s"
json.dump(cfg, open(os.path.join(dst, "shipped.json"), "w"))
PY
for cfg in compare shipped; do
  "$build/orvmetricd" -config "$d/$cfg.json" -log "$d/$cfg.log" >/dev/null &
  pid=$!
  sleep 6
  kill -TERM "$pid"
  wait "$pid" || { echo "training run ($cfg) failed:" >&2; cat "$d/$cfg.log" >&2; exit 1; }
done
[[ -s "$d/records.lp" ]] || { echo "training run wrote no records" >&2; exit 1; }

cmake -S "$root" -B "$build" -DORV_PGO_GENERATE=OFF -DORV_PGO_USE=ON >/dev/null
make -C "$build" -j"$jobs" orvmetricd >"$d/build-use.log" 2>&1 || { tail -n 30 "$d/build-use.log"; exit 1; }
echo "$build/orvmetricd"
