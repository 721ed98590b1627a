#!/bin/bash
# A cluster on one machine: N node daemons (each in its own network, UTS and
# mount namespace, reading a fixture node tree of its own) publish through a
# three-server NATS cluster (JetStream, stream replicated on all three) to K
# aggregating daemons that write into victoria-metrics, while servers,
# aggregators and nodes fail. Then it counts what the nodes produced against
# what victoria-metrics stored, and measures the aggregators at K = 1, 2, 4.
#
#   bench/fleet/fleet.sh [--small] [--nodes N] [--run SECONDS] [--bin PATH] [--keep DIR]
#
# BENCH_PASSES (environment; 5, small mode 1): how many times the nodes'
# records are put into the backlog the K runs read.
#
# Needs root (namespaces), nats-server, victoria-metrics, python3, iproute2.
# Every address used is loopback or lies on the script's own bridge inside
# the script's own namespaces (198.18.0.0/16, the benchmarking range); every
# process is stopped by its id and everything is removed on exit.
set -u -o pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${ORVMETRICD:-$ROOT/build/orvmetricd}
NODES=200
RUN=480
SMALL=0
KEEP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --small) SMALL=1; NODES=20; RUN=75 ;;
    --nodes) NODES=$2; shift ;;
    --run) RUN=$2; shift ;;
    --bin) BIN=$2; shift ;;
    --keep) KEEP=$2; shift ;;
    *) echo "usage: $0 [--small] [--nodes N] [--run SECONDS] [--bin PATH] [--keep DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "fleet: needs root (network namespaces)" >&2; exit 77; }
for t in nats-server victoria-metrics python3 ip unshare curl; do
  command -v "$t" >/dev/null || { echo "fleet: $t not found" >&2; exit 77; }
done
[ -x "$BIN" ] || { echo "fleet: no daemon at $BIN (build target orvmetricd)" >&2; exit 2; }
[ "$NODES" -ge 1 ] && [ "$NODES" -le 250 ] || { echo "fleet: 1..250 nodes" >&2; exit 2; }

TAG=orvfl$$
HUB=${TAG}h
BR=${TAG}b
D=$(mktemp -d /tmp/fleet.XXXXXX)
HUBIP=198.18.0.1
NATS_P=(4222 4223 4224)
NATS_C=(6222 6223 6224)
NATS_M=(8222 8223 8224)
VMP=8428
declare -A PIDS=()     # name -> pid of every process this script started
T0=$(date +%s)

log() { printf '%s [fleet +%ss] %s\n' "$(date -u +%T)" "$(( $(date +%s) - T0 ))" "$*" >&2; }
# Foreground only: a function started with & is a subshell, and its id is
# not the process's. Background processes run ip netns exec directly (it
# execs, so $! is the process itself).
hub() { ip netns exec "$HUB" "$@"; }

stop_pid() {  # name [signal|sent]: stop one of ours by its id and wait (bounded)
  local n=$1 sig=${2:-TERM} p=${PIDS[$1]:-}
  [ -n "$p" ] || return 0
  # "sent": it has had its SIGTERM already. A daemon takes a second one for
  # "stop now": it ends at once, and what its sinks still held (the last
  # second of a node's records) would be lost uncounted.
  [ "$sig" = sent ] || kill "-$sig" "$p" 2>/dev/null
  # A daemon may use its whole shutdown budget (10 s) to deliver what it
  # holds: killing it sooner would lose that uncounted, so it gets 15 s.
  for _ in $(seq 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  if [ "$sig" != KILL ] && kill -0 "$p" 2>/dev/null; then
    # Where it hangs, for the report: every thread's stack.
    timeout 30 gdb -p "$p" -batch -ex "thread apply all bt" >"$D/logs/$n.stuck.$(date +%s).txt" 2>&1
    log "$n did not stop within 15 s: SIGKILL (stacks in logs/$n.stuck.*.txt)"
    kill -KILL "$p" 2>/dev/null
  fi
  wait "$p" 2>/dev/null
  unset "PIDS[$n]"
}

cleanup() {
  trap - EXIT INT TERM
  log "cleaning up"
  for n in "${!PIDS[@]}"; do [ "${n#node}" != "$n" ] && kill -TERM "${PIDS[$n]}" 2>/dev/null; done
  for n in "${!PIDS[@]}"; do if [ "${n#node}" != "$n" ]; then stop_pid "$n" sent; else stop_pid "$n"; fi; done
  for i in $(seq 1 "$NODES"); do ip netns del "${TAG}n$i" 2>/dev/null; done
  ip netns del "$HUB" 2>/dev/null
  if [ -n "$KEEP" ]; then mkdir -p "$KEEP" && cp -r "$D"/report* "$D"/logs "$D"/agg "$KEEP"/
    # A small run keeps what a loss can be traced with: the export and what each node produced.
    [ "$NODES" -le 20 ] && cp "$D/export.jsonl" "$KEEP"/ 2>/dev/null
    for n in "$D"/nodes/node*/; do mkdir -p "$KEEP/nodes/$(basename "$n")"; cp "$n"/*.log "$KEEP/nodes/$(basename "$n")/"
      [ "$NODES" -le 20 ] && cp "$n"/*.lp "$KEEP/nodes/$(basename "$n")/"; done 2>/dev/null; fi
  rm -rf "$D"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$D/logs" "$D/nodes" "$D/agg"

# ---------------------------------------------------------------- network
# One hub namespace holds the bridge, the NATS servers, victoria-metrics and
# the aggregators; each node has a namespace of its own with one veth on it.
ip netns add "$HUB" || exit 1
hub ip link set lo up
hub ip link add "$BR" type bridge
hub ip addr add "$HUBIP/16" dev "$BR"
hub ip link set "$BR" up
nodeip() { echo "198.18.$(( $1 / 250 + 1 )).$(( $1 % 250 + 1 ))"; }
for i in $(seq 1 "$NODES"); do
  ns=${TAG}n$i
  ip netns add "$ns" || exit 1
  hub ip link add "v$i" type veth peer name eth0 netns "$ns"
  hub ip link set "v$i" master "$BR" up
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$(nodeip "$i")/16" dev eth0
  ip netns exec "$ns" ip link set eth0 up
done
log "network: $NODES node namespaces on bridge $BR in $HUB"

# ---------------------------------------------------------------- peers
start_nats() {
  local i=$1 routes="" j
  for j in 0 1 2; do [ "$j" = "$i" ] || routes+="${routes:+,}nats://127.0.0.1:${NATS_C[$j]}"; done
  mkdir -p "$D/s$i"
  ip netns exec "$HUB" nats-server -a 0.0.0.0 -p "${NATS_P[$i]}" -m "${NATS_M[$i]}" --server_name "n$i" --cluster_name orv \
    --cluster "nats://127.0.0.1:${NATS_C[$i]}" --routes "$routes" -js -sd "$D/s$i" \
    >>"$D/logs/nats$i.log" 2>&1 &
  PIDS[nats$i]=$!
}
start_vm() {
  ip netns exec "$HUB" victoria-metrics -httpListenAddr "127.0.0.1:$VMP" -storageDataPath "$D/vm" -retentionPeriod 100y \
    -influxSkipSingleField -loggerLevel ERROR >>"$D/logs/vm.log" 2>&1 &
  PIDS[vm]=$!
}
wait_http() {  # url: bounded wait for an answer from inside the hub
  for _ in $(seq 150); do hub curl -sf -o /dev/null "$1" && return 0; sleep 0.2; done
  log "no answer from $1"; return 1
}
for i in 0 1 2; do start_nats "$i"; done
start_vm
for i in 0 1 2; do wait_http "http://127.0.0.1:${NATS_M[$i]}/healthz?js-enabled-only=true" || exit 1; done
wait_http "http://127.0.0.1:$VMP/health" || exit 1
for _ in $(seq 150); do
  hub curl -s "http://127.0.0.1:${NATS_M[0]}/jsz" | grep -q '"leader"' && break; sleep 0.2
done
log "NATS cluster and victoria-metrics up"

SERVERS_NODE="\"nats://$HUBIP:${NATS_P[0]}\", \"nats://$HUBIP:${NATS_P[1]}\", \"nats://$HUBIP:${NATS_P[2]}\""
SERVERS_AGG="\"nats://127.0.0.1:${NATS_P[0]}\", \"nats://127.0.0.1:${NATS_P[1]}\", \"nats://127.0.0.1:${NATS_P[2]}\""

# ---------------------------------------------------------------- nodes
# A fixture tree per node: /proc/stat, /proc/meminfo, /proc/loadavg, bound
# over the real files in the node's own mount namespace. One writer rewrites
# all trees every second in place (same length, one write), so the bound
# inode stays and no reader sees a half file.
cat >"$D/fixtures.py" <<'EOF'
import os, sys, time, random
d, n, ncpu = sys.argv[1], int(sys.argv[2]), 4
state = {i: [random.randrange(10**6) for _ in range(ncpu * 10)] for i in range(1, n + 1)}
def stat(i, v):
    rows = []
    for c in range(-1, ncpu):
        vals = [sum(v[k * 10 + f] for k in range(ncpu)) for f in range(10)] if c < 0 else v[c * 10:c * 10 + 10]
        rows.append(("cpu " if c < 0 else "cpu%d" % c) + " " + " ".join("%012d" % x for x in vals))
    rows += ["intr 0", "ctxt %012d" % sum(v), "btime 1700000000", "processes %09d" % (sum(v) % 10**9),
             "procs_running 2", "procs_blocked 0"]
    return "\n".join(rows) + "\n"
def meminfo(i, t):
    free = 8000000 + (i * 7919 + t * 104729) % 4000000
    return ("MemTotal:       %09d kB\nMemFree:        %09d kB\nMemAvailable:   %09d kB\nBuffers:        %09d kB\n"
            "Cached:         %09d kB\nSwapCached:     %09d kB\nActive:         %09d kB\nInactive:       %09d kB\n"
            "SwapTotal:      %09d kB\nSwapFree:       %09d kB\nDirty:          %09d kB\nSlab:           %09d kB\n"
            % (16000000, free, free + 1000000, 100000 + i, 2000000 + t % 1000, 0, 3000000, 1000000, 0, 0, t % 500, 200000))
def put(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    os.pwrite(fd, text.encode(), 0); os.ftruncate(fd, len(text)); os.close(fd)
t = 0
while True:
    for i in range(1, n + 1):
        v = state[i]
        for k in range(len(v)): v[k] += random.randrange(1, 200)
        base = os.path.join(d, "node%d" % i)
        put(base + "/stat", stat(i, v))
        put(base + "/meminfo", meminfo(i, t))
        put(base + "/loadavg", "%4.2f %4.2f %4.2f 3/%05d 4242\n" % ((i + t) % 9 / 3, (i + t) % 7 / 3, (i + t) % 5 / 3, 300 + (t + i) % 1000))
    if t == 0: open(os.path.join(d, "ready"), "w").close()
    t += 1
    time.sleep(1 - time.time() % 1)
EOF
for i in $(seq 1 "$NODES"); do mkdir -p "$D/nodes/node$i"; done
python3 "$D/fixtures.py" "$D/nodes" "$NODES" &
PIDS[fixtures]=$!
for _ in $(seq 100); do [ -e "$D/nodes/ready" ] && break; sleep 0.1; done

for i in $(seq 1 "$NODES"); do
  nd=$D/nodes/node$i
  cat >"$nd/config.json" <<EOF
{"interval": "1s", "collectors": "$nd/collectors.json", "router": "$nd/router.json", "sinks": "$nd/sinks.json"}
EOF
  cat >"$nd/collectors.json" <<'EOF'
{"cpustat": {}, "memstat": {"node_stats": true, "numa_stats": false}, "loadavg": {}}
EOF
  echo '{"hostname_tag": "hostname"}' >"$nd/router.json"
done
start_node() {
  local i=$1 nd=$D/nodes/node$1
  # The bus, and a local copy of every record: what the node produced (a
  # file per run of the daemon, which opens it afresh).
  cat >"$nd/sinks.json" <<EOF
{"bus": {"type": "nats", "servers": [$SERVERS_NODE], "subject": "metrics.nodes", "flush_delay": "1s",
         "jetstream": true, "stream": "FLEET", "replicas": 3, "max_bytes": 4294967296, "max_age": "2h"},
 "produced": {"type": "stdout", "output_file": "$nd/produced.$(date +%s%N).lp"}}
EOF
  ip netns exec "${TAG}n$i" unshare -m -u sh -c "
    hostname node$i &&
    mount --bind $nd/stat /proc/stat && mount --bind $nd/meminfo /proc/meminfo &&
    mount --bind $nd/loadavg /proc/loadavg &&
    exec $BIN -config $nd/config.json" >>"$nd/out.log" 2>>"$nd/err.log" </dev/null &
  PIDS[node$i]=$!
}

# ---------------------------------------------------------------- aggregators
AGG_SEQ=0
start_agg() {  # name durable [stream subject]: one aggregator on the durable consumer
  local a=$1 durable=$2 stream=${3:-FLEET} subject=${4:-metrics.nodes} ad=$D/agg/$1
  mkdir -p "$ad"
  cat >"$ad/config.json" <<EOF
{"interval": "1s", "collectors": "$ad/collectors.json", "router": "$ad/router.json",
 "sinks": "$ad/sinks.json", "receivers": "$ad/receivers.json"}
EOF
  echo '{}' >"$ad/collectors.json"
  cat >"$ad/router.json" <<'EOF'
{"num_cache_intervals": 1, "interval_aggregates": [
  {"name": "fleet_cpu_user_sum", "if": "metric.Name() == 'cpu_user' && metric.HasTag('type') && metric.Tags().type == 'node'",
   "function": "sum(values)", "tags": {"type": "fleet"}, "meta": {"source": "MetricRouter"}},
  {"name": "fleet_mem_free_sum", "if": "metric.Name() == 'mem_free'", "function": "sum(values)",
   "tags": {"type": "fleet"}, "meta": {"source": "MetricRouter"}}]}
EOF
  cat >"$ad/receivers.json" <<EOF
{"from-nodes": {"type": "nats", "servers": [$SERVERS_AGG], "subject": "$subject", "precision": "s",
                "jetstream": true, "stream": "$stream", "durable": "$durable", "replicas": 3,
                "max_bytes": 4294967296, "max_age": "2h", "max_ack_pending": 4096}}
EOF
  cat >"$ad/sinks.json" <<EOF
{"vm": {"type": "influxasync", "host": "127.0.0.1", "port": "$VMP", "database": "fleet", "organization": "orv",
        "password": "unused", "batch_size": 5000, "flush_interval": 500, "retry_interval": "5s",
        "max_retries": 100, "max_retry_time": "600s", "max_retry_attempts": 100}}
EOF
  ip netns exec "$HUB" "$BIN" -config "$ad/config.json" >>"$ad/out.log" 2>>"$ad/err.log" </dev/null &
  PIDS[$a]=$!
}

cpu_of() {  # pid: user+system clock ticks of the whole process, ended threads too (0 when gone)
  awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
cpu_ns_of() {  # pid: nanoseconds run by its live threads (finer than ticks for a daemon that idles)
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n+=$1} END{printf "%.0f\n", n}'
}
rss_of() { awk '/^VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Four aggregators in the main run. They acknowledge a message once their
# sink has delivered its records, so a database outage is bridged by the
# stream (and the sinks' delivery buffers), not by what an aggregator holds.
K_MAIN=${K_MAIN:-4}
for a in $(seq 1 $K_MAIN); do start_agg "agg$a" main; done
sleep 2
for i in $(seq 1 "$NODES"); do start_node "$i"; done
log "$NODES nodes and $K_MAIN aggregators started"

# End-to-end latency: poll victoria-metrics for a probe series of a few
# nodes and note when each new time stamp first shows up.
cat >"$D/latency.py" <<'EOF'
import json, sys, time, urllib.request, urllib.parse
url, out, stop = sys.argv[1], sys.argv[2], sys.argv[3]
seen = {}
import os
while not os.path.exists(stop):
    q = urllib.parse.urlencode({"match[]": 'load_one{hostname=~"node[1-5]"}', "start": str(int(time.time()) - 30)})
    try:
        body = urllib.request.urlopen(url + "/api/v1/export?" + q, timeout=2).read().decode()
    except Exception:
        time.sleep(0.25); continue
    now = time.time()
    for line in body.splitlines():
        s = json.loads(line)
        h = s["metric"].get("hostname", "")
        for ts in s["timestamps"]:
            seen.setdefault((h, ts), now - ts / 1000.0)
    time.sleep(0.25)
json.dump(list(seen.values()), open(out, "w"))
EOF
ip netns exec "$HUB" python3 "$D/latency.py" "http://127.0.0.1:$VMP" "$D/latency.json" "$D/latency.stop" &
PIDS[latency]=$!

# ---------------------------------------------------------------- faults
# Scaled to the run: each kind once, at fixed fractions of it.
S=$(( RUN / 10 ))
NRESTART=$(( SMALL ? 2 : 10 ))
VMDOWN=$(( SMALL ? 15 : 30 ))
at() { local t=$1; while [ $(( $(date +%s) - T0 )) -lt "$t" ]; do sleep 0.2; done; }
RUN0=$(( $(date +%s) - T0 ))
# Per-node cost in the quiet first part of the run.
sleep $(( S > 5 ? S : 5 ))
declare -A C1=()
for i in $(seq 1 "$NODES"); do C1[$i]=$(cpu_ns_of "${PIDS[node$i]}"); done
TC1=$(date +%s.%N)
at $(( RUN0 + 3 * S ))
TC2=$(date +%s.%N)
: >"$D/nodecost"
for i in $(seq 1 "$NODES"); do
  echo "$i $(( $(cpu_ns_of "${PIDS[node$i]}") - C1[$i] )) $(rss_of "${PIDS[node$i]}")" >>"$D/nodecost"
done
echo "$TC1 $TC2" >"$D/nodecost.t"

log "fault: nats-server n1 killed (SIGKILL)"
stop_pid nats1 KILL
at $(( RUN0 + 4 * S ))
start_nats 1
log "fault: nats-server n1 restarted"
at $(( RUN0 + 5 * S ))
log "fault: aggregator agg1 killed (SIGKILL)"
stop_pid agg1 KILL
sleep 3
start_agg agg1 main
log "fault: aggregator agg1 restarted"
at $(( RUN0 + 6 * S ))
log "fault: $NRESTART nodes restarted"
for i in $(seq 1 "$NRESTART"); do stop_pid "node$i"; start_node "$i"; done
at $(( RUN0 + 7 * S ))
log "fault: victoria-metrics stopped for ${VMDOWN}s"
stop_pid vm
sleep "$VMDOWN"
start_vm
wait_http "http://127.0.0.1:$VMP/health"
log "fault: victoria-metrics back"
at $(( RUN0 + RUN ))

# NATS servers' cost over the whole run so far.
: >"$D/natscost"
for i in 0 1 2; do echo "n$i $(cpu_of "${PIDS[nats$i]}") $(rss_of "${PIDS[nats$i]}")" >>"$D/natscost"; done
log "stopping nodes (each flushes its last batch)"
for i in $(seq 1 "$NODES"); do kill -TERM "${PIDS[node$i]}" 2>/dev/null; done
for i in $(seq 1 "$NODES"); do stop_pid "node$i" sent; done

# Waits until the durable consumer has every message of the stream
# acknowledged, as its cluster leader counts it (the other servers' copies
# lag); prints when the first message went out and when the last was acked.
cat >"$D/drain.py" <<'EOF2'
import json, sys, time, urllib.request
name, limit, ports = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
first, end = None, time.time() + limit
while time.time() < end:
    left = None
    for i, port in enumerate(ports):
        try:
            d = json.load(urllib.request.urlopen(
                "http://127.0.0.1:%s/jsz?consumers=true&accounts=true" % port, timeout=1))
        except Exception:
            continue
        for a in d.get("account_details", []):
            for s in a.get("stream_detail", []):
                for c in s.get("consumer_detail", []) or []:
                    if c.get("name") == name and (c.get("cluster") or {}).get("leader") == "n%d" % i:
                        if first is None and c["delivered"]["stream_seq"] > 0: first = time.time()
                        left = c.get("num_pending", 0) + c.get("num_ack_pending", 0)
    if left == 0 and first is not None:
        print("%.3f %.3f" % (first, time.time())); sys.exit(0)
    time.sleep(0.05)
print("%.3f %.3f" % (first or 0, time.time())); sys.exit(1)
EOF2
drain() { hub python3 "$D/drain.py" "$1" "$2" "${NATS_M[@]}"; }
drain main 300 >/dev/null || log "consumer main not drained in 300 s"
sleep 3   # the sinks' last batches
for a in $(seq 1 $K_MAIN); do stop_pid "agg$a"; done
touch "$D/latency.stop"; stop_pid latency INT
for _ in $(seq 50); do [ -s "$D/latency.json" ] && break; sleep 0.1; done
stop_pid latency
hub curl -s -o /dev/null "http://127.0.0.1:$VMP/internal/force_flush"
sleep 2
hub curl -s "http://127.0.0.1:$VMP/api/v1/export" -d 'match[]={__name__!~"fleet_.*"}' >"$D/export.jsonl"
STREAM_MSGS=$(hub curl -s "http://127.0.0.1:${NATS_M[0]}/jsz?streams=true&accounts=true" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(s["state"]["messages"] for a in d.get("account_details", []) for s in a.get("stream_detail", [])))')
log "main run done; stream holds $STREAM_MSGS messages; measuring aggregators"

# ---------------------------------------------------------------- K = 1, 2, 4
# A backlog of its own for the K runs, long enough that the aggregators'
# start and the drain's polling weigh little: the nodes' records BENCH_PASSES
# times over, in messages of one node's 55 records or so (as the nodes sent
# them), in a stream BENCH (three copies, as FLEET), published before any
# reader starts. Each K reads all of it through a fresh durable consumer;
# its rate counts from the first message delivered to the last acknowledged.
BENCH_PASSES=${BENCH_PASSES:-$(( SMALL ? 1 : 5 ))}
cat >"$D/backlog.py" <<'EOF3'
import glob, json, os, socket, sys
port, d, nodes, passes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
per_msg = 55
msgs = []
for i in range(1, nodes + 1):
    lines = []
    for f in sorted(glob.glob(os.path.join(d, "nodes", "node%d" % i, "produced.*.lp"))):
        for l in open(f, errors="replace"):
            head, _, ts = l.rstrip("\n").rpartition(" ")
            if head and ts.isdigit(): lines.append("%s %d\n" % (head, int(ts) // 10**9))
    for k in range(0, len(lines), per_msg):
        msgs.append("".join(lines[k:k + per_msg]).encode())
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()  # INFO
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.bl 1\r\n')
def replies(n):  # reads n replies on the inbox; answers the server's pings
    got = []
    while len(got) < n:
        l = f.readline()
        if l.startswith(b"PING"): s.sendall(b"PONG\r\n"); continue
        if l.startswith(b"-ERR"): sys.exit("backlog: " + l.decode().strip())
        if l.startswith(b"MSG"): got.append(f.read(int(l.split()[-1]) + 2))
    return got
cfg = json.dumps({"name": "BENCH", "subjects": ["bench.nodes"], "storage": "file", "num_replicas": 3,
                  "max_bytes": 16 << 30, "max_age": 7200 * 10**9, "retention": "limits", "discard": "old"}).encode()
s.sendall(b"PUB $JS.API.STREAM.CREATE.BENCH _INBOX.bl %d\r\n%s\r\n" % (len(cfg), cfg))
r = replies(1)[0]
if b'"error"' in r: sys.exit("backlog: " + r.decode())
# Acknowledged publishes, a window at a time: the stream takes all of them.
records, window = 0, 256
for _ in range(passes):
    for k in range(0, len(msgs), window):
        part = msgs[k:k + window]
        s.sendall(b"".join(b"PUB bench.nodes _INBOX.bl %d\r\n%s\r\n" % (len(m), m) for m in part))
        for a in replies(len(part)):
            if b'"error"' in a: sys.exit("backlog: " + a.decode())
        records += sum(m.count(b"\n") for m in part)
print(records, passes * len(msgs))
EOF3
read -r BENCH_RECORDS BENCH_MSGS < <(hub python3 "$D/backlog.py" "${NATS_P[0]}" "$D" "$NODES" "$BENCH_PASSES")
BENCH_RECORDS=${BENCH_RECORDS:-0}
log "backlog for the K runs: $BENCH_RECORDS records in ${BENCH_MSGS:-0} messages ($BENCH_PASSES passes)"
: >"$D/aggbench"
[ "$BENCH_RECORDS" -gt 0 ] || log "no backlog: no K runs"
for K in 1 2 4; do
  [ "$BENCH_RECORDS" -gt 0 ] || break
  # The peers' CPU over the K run too: the aggregators' rate is bounded by
  # theirs on this one machine.
  peers0=$(( $(cpu_ns_of "${PIDS[vm]}") ))
  n0=$(( $(cpu_ns_of "${PIDS[nats0]}") + $(cpu_ns_of "${PIDS[nats1]}") + $(cpu_ns_of "${PIDS[nats2]}") ))
  tb=$(date +%s.%N)
  for a in $(seq 1 $K); do start_agg "k${K}a$a" "bench$K" BENCH bench.nodes; done
  read -r tf te < <(drain "bench$K" 300) || log "consumer bench$K not drained in 300 s"
  cpu=0
  for a in $(seq 1 $K); do cpu=$(( cpu + $(cpu_ns_of "${PIDS[k${K}a$a]}") )); done
  vmcpu=$(( $(cpu_ns_of "${PIDS[vm]}") - peers0 ))
  natscpu=$(( $(cpu_ns_of "${PIDS[nats0]}") + $(cpu_ns_of "${PIDS[nats1]}") + $(cpu_ns_of "${PIDS[nats2]}") - n0 ))
  for a in $(seq 1 $K); do stop_pid "k${K}a$a"; done
  echo "$K $tb $tf $te $cpu $BENCH_RECORDS $vmcpu $natscpu $(cut -d' ' -f1 /proc/loadavg)" >>"$D/aggbench"
done

# ---------------------------------------------------------------- report
python3 - "$D" "$NODES" "$(getconf CLK_TCK)" "$STREAM_MSGS" "$T0" >"$D/report" <<'EOF'
import glob, json, sys, os, collections, statistics
d, nodes, hz, msgs, t0 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
import time
def key(name, tags, ts):
    return (name, tuple(sorted(tags.items())), ts)
produced = collections.Counter()
for i in range(1, nodes + 1):
    for line in (l for f in glob.glob(os.path.join(d, "nodes", "node%d" % i, "produced.*.lp")) for l in open(f, errors="replace")):
        parts = line.rstrip("\n").split(" ")
        if len(parts) != 3: continue
        head = parts[0].split(",")
        tags = dict(t.split("=", 1) for t in head[1:])
        produced[key(head[0], tags, int(parts[2]) // 10**9)] += 1
stored = collections.Counter()
series = 0
for line in open(os.path.join(d, "export.jsonl")):
    s = json.loads(line)
    m = dict(s["metric"]); name = m.pop("__name__", "")
    m.pop("db", None)
    series += 1
    for ts in s["timestamps"]:
        stored[key(name, m, ts // 1000)] += 1
P, S = sum(produced.values()), sum(stored.values())
lost = sum(max(0, c - stored.get(k, 0)) for k, c in produced.items())
dup = sum(max(0, c - produced.get(k, 0)) for k, c in stored.items())
perhost = collections.Counter(dict(k[1]).get("hostname") for k in produced.elements())
lostby = collections.Counter(dict(k[1]).get("hostname") for k, c in produced.items() if c > stored.get(k, 0))
print("== fleet: %d nodes, whole run %d s" % (nodes, time.time() - t0))
print("records produced %d (%.0f/node), stored %d in %d series; stream messages %d" % (P, P / nodes, S, series, msgs))
if lostby:
    print("lost by node: " + ", ".join("%s %d" % kv for kv in sorted(lostby.items())))
    shown = [(k, c) for k, c in sorted(produced.items(), key=lambda kc: kc[0][2]) if c > stored.get(k, 0)][:20]
    for k, c in shown:
        print("  lost: %s %s t=%d produced %d stored %d" % (k[0], dict(k[1]), k[2], c, stored.get(k, 0)))
t1, t2 = map(float, open(os.path.join(d, "nodecost.t")).read().split())
nc = [l.split() for l in open(os.path.join(d, "nodecost"))]
cpu = [int(c) / 1e9 / (t2 - t1) * 100 for _, c, _ in nc]
rss = [int(r) for _, _, r in nc]
print("per node: CPU %.3f %% of a core (median; max %.3f), RSS %d KiB (median; max %d)" %
      (statistics.median(cpu), max(cpu), statistics.median(rss), max(rss)))
for l in open(os.path.join(d, "natscost")):
    n, c, r = l.split()
    print("nats-server %s: CPU %.1f s over the run, RSS %d KiB" % (n, int(c) / hz, int(r)))
per_msg = P / msgs if msgs else 0
for l in open(os.path.join(d, "aggbench")):
    k, tb, tf, te, c, n, vmc, natsc, load = l.split()
    n = int(n)
    dt, dstart = float(te) - float(tf), float(te) - float(tb)
    print("aggregators K=%s: %.0f records/s (%d records in %.1f s from the first delivery, %.1f s from the start),"
          " CPU %.2f us per record; meanwhile victoria-metrics %.1f cores, nats-servers %.1f cores, load %s" %
          (k, n / dt, n, dt, dstart, int(c) / 1e3 / n, int(vmc) / 1e9 / dstart, int(natsc) / 1e9 / dstart, load))
try:
    lat = sorted(json.load(open(os.path.join(d, "latency.json"))))
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
    print("latency collection->stored (time stamps in whole s, polled every 0.25 s): p50 %.2f s p99 %.2f s (%d samples)" %
          (q(0.5), q(0.99), len(lat)))
except Exception as e:
    print("latency: none measured (%s)" % e)
import re
def dropped_in(pattern):
    n = 0
    for f in glob.glob(pattern):
        for l in open(f, errors="replace"):
            m = re.search(r"Dropped records since start: (\d+)", l)
            if m: n += int(m.group(1))
    return n
print("records the daemons counted as dropped (their shutdown entries): aggregators %d, nodes %d" %
      (dropped_in(os.path.join(d, "agg", "*", "*.log")), dropped_in(os.path.join(d, "nodes", "node*", "*.log"))))
# A node run that ended without its summary was killed: what its sinks held is lost uncounted.
unsummed = []
for i in range(1, nodes + 1):
    nd = os.path.join(d, "nodes", "node%d" % i)
    runs = len(glob.glob(os.path.join(nd, "produced.*.lp")))
    summaries = sum(1 for f in glob.glob(os.path.join(nd, "*.log")) for l in open(f, errors="replace")
                    if "Dropped records since start" in l)
    if summaries < runs: unsummed.append("node%d" % i)
print("node runs that ended without their shutdown summary: %d%s" %
      (len(unsummed), (" (" + ", ".join(unsummed) + ")") if unsummed else ""))
print("produced %d stored %d lost %d duplicated %d" % (P, S, lost, dup))
EOF
cat "$D/report"
