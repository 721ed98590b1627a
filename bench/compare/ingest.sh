#!/usr/bin/env bash
# HTTP ingest side by side, end to end into victoria-metrics:
#   orvmetricd (HTTP receiver -> router -> InfluxDB sink) -> victoria-metrics
#     or, with SINK=prometheus, the prometheus sink (remote write) into
#     victoria-metrics' /api/v1/write: the same path as vmagent's
#   vmagent (its InfluxDB /write endpoint, remote write)  -> victoria-metrics
# A load generator of our own (bench/ingestLoad.cpp) posts keep-alive bodies
# of 5000 lines from 1, 4 and 16 clients. A run ends when victoria-metrics
# has counted every record of it; records/s is measured up to that point.
# Prints records/s, CPU per record and resident memory of both agents and
# the ratios orvmetricd / vmagent.
#
# Usage: bench/compare/ingest.sh   (after building orvmetricd and
#        orv_ingest_load: make -C build orvmetricd orvmetricd-net orv_ingest_load)
# Settings (environment): BUILD (build dir), CLIENTS ("1 4 16"), LINES (5000),
# POSTS (posts per run, all clients together; 2000: runs of 10 million records
# last several seconds, so vmagent's one-second flush interval does not
# decide its figure), BATCH (the InfluxDB
# sink's batch_size; 5000), SINK (influxdb or prometheus; influxdb),
# PARALLEL (the prometheus sink's parallel_requests; 4: victoria-metrics
# takes samples in any order, and the InfluxDB sink sends 4 at once too), RUNS (runs per agent and client count, 5: the
# agents take turns, rounds go through every client count, and the run with
# the median records/s is reported, so one run disturbed by the rest of the
# machine or by victoria-metrics' own merges does not decide a figure),
# KEEP=1 (keep the temporary directory), HOLD=<s> (keep the agents up that
# long before the runs, for a profiler).
# Every peer runs from its binary on 127.0.0.1 with files of its own in a
# temporary directory, never as a system service.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
CLIENTS=${CLIENTS:-"1 4 16"}
LINES=${LINES:-5000}
POSTS=${POSTS:-2000}
BATCH=${BATCH:-5000}
SINK=${SINK:-influxdb}
PARALLEL=${PARALLEL:-4}
# Remote write keeps one sample per series and millisecond: the load then
# gives every sample of a series a millisecond of its own, for both agents.
LOADMODE=()
[ "$SINK" = prometheus ] && LOADMODE=(ms-unique)
RUNS=${RUNS:-5}
DAEMON=$BUILD/orvmetricd
LOAD=$BUILD/bench/orv_ingest_load
for f in "$DAEMON" "$LOAD"; do
  [ -x "$f" ] || { echo "missing $f: build it first (make -C $BUILD orvmetricd orvmetricd-net orv_ingest_load)" >&2; exit 1; }
done
command -v victoria-metrics >/dev/null && command -v vmagent >/dev/null ||
  { echo "victoria-metrics and vmagent are needed (Debian package victoria-metrics)" >&2; exit 1; }

D=$(mktemp -d /tmp/orv_ingest.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $D" >&2 || rm -rf "$D"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitfor() {  # url: bounded wait until it answers
  for _ in $(seq 1 200); do curl -s -o /dev/null -m 1 "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; return 1
}
TCK=$(getconf CLK_TCK)
cputicks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
peakkb() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }

VP=$(freeport)
victoria-metrics -httpListenAddr=127.0.0.1:$VP -storageDataPath="$D/vm" -retentionPeriod=100y \
  -loggerLevel=ERROR >"$D/vm.log" 2>&1 &
PIDS+=($!)
waitfor "http://127.0.0.1:$VP/health"
vmcount() { curl -s "http://127.0.0.1:$VP/metrics" | awk '/^vm_rows_inserted_total/{n+=$NF} END{printf "%d\n", n}'; }

OP=$(freeport)
mkdir -p "$D/orv"
echo '{}' >"$D/orv/collectors.json"
echo '{}' >"$D/orv/router.json"
if [ "$SINK" = prometheus ]; then
  cat >"$D/orv/sinks.json" <<JSON
{"vm": {"type": "prometheus", "url": "http://127.0.0.1:$VP/api/v1/write", "batch_size": $BATCH, "flush_delay": "1s",
        "parallel_requests": $PARALLEL}}
JSON
else
  cat >"$D/orv/sinks.json" <<JSON
{"vm": {"type": "influxdb", "host": "127.0.0.1", "port": "$VP", "database": "bench", "organization": "bench", "password": "unused",
        "batch_size": $BATCH, "flush_delay": "1s"}}
JSON
fi
echo "{\"ingest\": {\"type\": \"http\", \"address\": \"127.0.0.1\", \"port\": \"$OP\", \"path\": \"/write\"}}" \
  >"$D/orv/receivers.json"
cat >"$D/orv/config.json" <<JSON
{"interval": "10s", "collectors": "$D/orv/collectors.json", "router": "$D/orv/router.json",
 "sinks": "$D/orv/sinks.json", "receivers": "$D/orv/receivers.json"}
JSON
"$DAEMON" -config "$D/orv/config.json" >"$D/orv.out" 2>"$D/orv.err" &
ORV=$!
PIDS+=($ORV)

AP=$(freeport)
vmagent -httpListenAddr=127.0.0.1:$AP -remoteWrite.url=http://127.0.0.1:$VP/api/v1/write \
  -remoteWrite.tmpDataPath="$D/va" -loggerLevel=ERROR >"$D/vmagent.log" 2>&1 &
VMA=$!
PIDS+=($VMA)
waitfor "http://127.0.0.1:$AP/health"
for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/$OP) 2>/dev/null && break; sleep 0.05; done

# run NAME PID PORT PATH CLIENTS: prints "records/s cpu-us-per-record"
run() {
  local name=$1 pid=$2 port=$3 path=$4 n=$5
  local per=$(( (POSTS + n - 1) / n ))
  local want=$(( n * per * LINES ))
  local before cpu0 t0 t1 got cpu1 out
  before=$(vmcount)
  cpu0=$(cputicks "$pid")
  t0=$(date +%s.%N)
  out=$("$LOAD" 127.0.0.1 "$port" "$path" "$n" "$per" "$LINES" "${LOADMODE[@]}") || { echo "$name: posts failed: $out" >&2; exit 1; }
  got=0
  for _ in $(seq 1 6000); do  # up to 120 s
    got=$(( $(vmcount) - before ))
    [ "$got" -ge "$want" ] && break
    sleep 0.02
  done
  t1=$(date +%s.%N)
  cpu1=$(cputicks "$pid")
  if [ "$got" -ne "$want" ]; then
    echo "$name with $n clients: victoria-metrics counted $got of $want records" >&2
    # Where they went: an agent that drops records says so in its log.
    local log=$D/vmagent.log
    [ "$name" = orvmetricd ] && log=$D/orv.err
    grep -iE 'drop|not delivered|error' "$log" | tail -n 3 >&2 || true
    exit 1
  fi
  awk -v w="$want" -v a="$t0" -v b="$t1" -v c0="$cpu0" -v c1="$cpu1" -v t="$TCK" \
    'BEGIN{printf "%.0f %.3f\n", w/(b-a), (c1-c0)/t/w*1e6}'
}

[ -n "${HOLD:-}" ] && { echo "orvmetricd pid $ORV port $OP, vmagent port $AP; holding"; sleep "$HOLD"; }
# Warm both up (connection set-up, first allocations), uncounted.
"$LOAD" 127.0.0.1 "$OP" /write 1 2 "$LINES" "${LOADMODE[@]}" >/dev/null
"$LOAD" 127.0.0.1 "$AP" /write 1 2 "$LINES" "${LOADMODE[@]}" >/dev/null
sleep 2

echo "HTTP ingest, keep-alive posts of $LINES lines, $POSTS posts per run, end to end into victoria-metrics (orvmetricd sink: $SINK)"
echo "each figure: the run with the median records/s of $RUNS, the agents and the client counts taking turns"
echo "machine: $(nproc) cores, $(awk -F: '/model name/{print $2; exit}' /proc/cpuinfo | sed 's/^ *//')"
printf "%-8s %-11s %12s %14s\n" clients agent "records/s" "CPU us/record"
declare -A RATE CPU
# median RESULTS...: of "records/s cpu" pairs, the one with the median records/s
median() { printf '%s\n' "$@" | sort -n -k1,1 | awk '{l[NR]=$0} END{print l[int((NR+1)/2)]}'; }
# Rounds of every client count in turn rather than all runs of one count
# after another: victoria-metrics slows as its data grows and it merges,
# which would otherwise weigh on the last client count alone.
declare -A RUNLIST
for _ in $(seq 1 "$RUNS"); do
  for n in $CLIENTS; do
    RUNLIST[orv,$n]+="$(run orvmetricd "$ORV" "$OP" /write "$n")"$'\n'
    RUNLIST[vma,$n]+="$(run vmagent "$VMA" "$AP" /write "$n")"$'\n'
  done
done
# report KEY AGENT N: the median of that agent's runs into RATE and CPU, and its line
report() {
  local runs
  mapfile -t runs < <(printf '%s' "${RUNLIST[$1,$3]}")
  read -r RATE[$1,$3] CPU[$1,$3] < <(median "${runs[@]}")
  printf "%-8s %-11s %12s %14s   (runs: %s)\n" "$3" "$2" "${RATE[$1,$3]}" "${CPU[$1,$3]}" \
    "$(printf '%s\n' "${runs[@]}" | awk '{printf "%s%d", (NR > 1 ? " " : ""), $1}')"
}
for n in $CLIENTS; do
  report orv orvmetricd "$n"
  report vma vmagent "$n"
done
ORSS=$(peakkb "$ORV"); VRSS=$(peakkb "$VMA")
echo
echo "ratios orvmetricd / vmagent:"
for n in $CLIENTS; do
  awk -v n="$n" -v r1="${RATE[orv,$n]}" -v r2="${RATE[vma,$n]}" -v c1="${CPU[orv,$n]}" -v c2="${CPU[vma,$n]}" \
    'BEGIN{printf "  %2d clients: records/s %.2fx, CPU per record %.2fx\n", n, r1/r2, c1/c2}'
done
awk -v a="$ORSS" -v b="$VRSS" 'BEGIN{printf "peak resident memory: orvmetricd %.1f MiB, vmagent %.1f MiB (%.2fx)\n", a/1024, b/1024, a/b}'
if [ -n "${RATE[orv,4]:-}" ] && [ -n "${RATE[orv,16]:-}" ]; then
  awk -v a="${RATE[orv,16]}" -v b="${RATE[orv,4]}" 'BEGIN{printf "orvmetricd 16 clients / 4 clients: %.2fx\n", a/b}'
fi
