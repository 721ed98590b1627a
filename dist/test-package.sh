#!/usr/bin/env bash
# Checks the Debian package in DIR (default build-deb): its contents, metadata
# and lintian, then the package installed with apt as an administrator
# installs it: files and modes, -check from /, the service's own command for
# its first minute, a stop while an IPMI tool hangs, the unit's confinement;
# and purges it again, so the machine is left as it was found.
#
# The installed part needs root and a machine without an orvmetricd package
# of its own: otherwise it is skipped with the reason (an administrator's
# package is never replaced or removed).
#
# ORV_PACKAGE_RUN_SECONDS (default 60) is how long the service's command runs.
set -euo pipefail
dir=${1:-build-deb}
deb=$(ls "$dir"/orvmetricd_*.deb | grep -v dbgsym | head -n 1)
deb=$(realpath "$deb")
run_seconds=${ORV_PACKAGE_RUN_SECONDS:-60}
fail=0
bad() { echo "test-package: $*" >&2; fail=1; }
say() { echo "test-package: $*"; }

# --- The package file -------------------------------------------------------

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's#^\./#/#')
for f in /usr/bin/orvmetricd /usr/lib/orvmetricd/orvmetricd-net.so /etc/orvmetricd/config.json \
         /etc/orvmetricd/collectors.json /etc/orvmetricd/router.json /etc/orvmetricd/sinks.json \
         /lib/systemd/system/orvmetricd.service /usr/share/man/man8/orvmetricd.8.gz \
         /usr/share/doc/orvmetricd/README.md.gz /usr/share/doc/orvmetricd/copyright; do
  grep -qx -- "$f" <<<"$contents" || bad "missing from the package: $f"
done

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: orvmetricd$' <<<"$info" || bad "control: no Package field"
grep -q '^ Depends: .*libcurl' <<<"$info" || bad "control: library dependencies not pulled in (Depends: $(grep Depends <<<"$info"))"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
for f in config.json collectors.json router.json sinks.json; do
  grep -qx "/etc/orvmetricd/$f" <<<"$conffiles" || bad "not a conffile: /etc/orvmetricd/$f"
done

# Errors fail the check; warnings are shown.
lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
[ -n "$lint" ] && echo "$lint"
grep -q '^E: ' <<<"$lint" && bad "lintian reports errors"

# --- Whether it may be installed here ---------------------------------------

skip=""
if [ "$(id -u)" != 0 ]; then
  skip="not root"
elif ! command -v apt-get >/dev/null; then
  skip="no apt-get on this machine"
fi
if [ -n "$skip" ]; then
  say "SKIPPED the installed package's checks ($skip): contents, metadata and lintian only"
  [ $fail = 0 ] && say "$deb passed (not installed)"
  exit $fail
fi

# One run at a time on this machine. The marker says that the package now
# installed is this test's own, also after a run that was killed before its
# purge (the next run then removes it): it holds the identity of dpkg's file
# list of the package as this test installed it, which any later install
# replaces; empty, the install was under way, and the list must be from
# within minutes of it.
exec 9>/run/lock/orvmetricd-test-package.lock
flock -w 900 9 || { bad "another package test holds /run/lock/orvmetricd-test-package.lock"; exit 1; }
marker=/var/lib/orvmetricd-test-package.installed
dpkg_list=/var/lib/dpkg/info/orvmetricd.list
status() { dpkg-query -W -f='${db:Status-Abbrev}' orvmetricd 2>/dev/null | tr -d ' ' || true; }
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 "$@" </dev/null
}
ours() {
  [ -f "$marker" ] || return 1
  local m l
  m=$(cat "$marker")
  l=$(stat -c '%i %Y' "$dpkg_list" 2>/dev/null) || l=""
  if [ -n "$m" ]; then
    [ "$m" = "$l" ]
  else
    [ -n "$l" ] && [ "${l#* }" -ge "$(stat -c %Y "$marker")" ] && [ "${l#* }" -le $(($(stat -c %Y "$marker") + 600)) ]
  fi
}
if [ -n "$(status)" ] && [ "$(status)" != un ] && [ "$(status)" != pn ]; then
  if ours; then
    say "removing the package an earlier run of this test left installed"
    apt_get purge -y orvmetricd >/dev/null || { bad "could not purge the earlier run's package"; exit 1; }
    rm -f "$marker"
  else
    say "SKIPPED the installed package's checks: an orvmetricd package is installed on this machine" \
      "(dpkg status '$(status)', version $(dpkg-query -W -f='${Version}' orvmetricd)) that this test did not install"
    [ $fail = 0 ] && say "$deb passed (not installed)"
    exit $fail
  fi
fi

# What the purge must leave as it is now.
left_paths=(/etc/orvmetricd /usr/bin/orvmetricd /usr/lib/orvmetricd /lib/systemd/system/orvmetricd.service
            /etc/systemd/system/multi-user.target.wants/orvmetricd.service
            /var/lib/systemd/deb-systemd-helper-enabled/orvmetricd.service.dsh-also
            /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/orvmetricd.service
            /usr/share/doc/orvmetricd /usr/share/man/man8/orvmetricd.8.gz /var/lib/orvmetricd /var/log/orvmetricd)
declare -A was_there=()
for p in "${left_paths[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then was_there[$p]=1; fi
done

scratch=$(mktemp -d)
chmod 0755 "$scratch"
# Whether PID runs (an exited child of this shell stays a zombie until wait).
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
pids=()
installed=0
cleanup() {
  local rc=$?
  # Daemons still running stop as they would (and end their tools), or are
  # killed; the fake tools' groups with them.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 150); do alive "$p" || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  for g in $(cat "$scratch"/*.pids 2>/dev/null); do kill -KILL -- "-$g" 2>/dev/null || true; done
  if [ $installed = 1 ]; then
    if apt_get purge -y orvmetricd >"$scratch/purge.log" 2>&1; then
      rm -f "$marker"
    else
      cat "$scratch/purge.log" >&2
      echo "test-package: apt-get purge orvmetricd failed: the package is still installed" >&2
      rc=1
    fi
  fi
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- Installed with apt -----------------------------------------------------

# apt reads a local package as its own user: a copy it may read.
cp "$deb" "$scratch/"
chmod 0644 "$scratch/${deb##*/}"
: >"$marker"
installed=1
if ! apt_get install -y "$scratch/${deb##*/}" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  bad "apt-get install failed"
  exit 1
fi
stat -c '%i %Y' "$dpkg_list" >"$marker"
[ "$(status)" = ii ] || bad "after apt-get install the package is '$(status)', not installed"
grep -qE '^(W|E): ' "$scratch/install.log" && { grep -E '^(W|E): ' "$scratch/install.log"; bad "apt-get install warned"; }
v=$(dpkg --verify orvmetricd 2>&1) || true
[ -z "$v" ] || bad "dpkg --verify: $v"
for f in config.json collectors.json router.json sinks.json; do
  dpkg-query -W -f='${Conffiles}\n' orvmetricd | grep -q " /etc/orvmetricd/$f " || bad "not a registered conffile: /etc/orvmetricd/$f"
done

# The configuration is root's alone (the sinks file may hold passwords and
# tokens); the rest is the usual.
declare -A want=([/etc/orvmetricd]=755 [/etc/orvmetricd/config.json]=640 [/etc/orvmetricd/collectors.json]=640
                 [/etc/orvmetricd/router.json]=640 [/etc/orvmetricd/sinks.json]=600 [/usr/bin/orvmetricd]=755
                 [/usr/lib/orvmetricd/orvmetricd-net.so]=644 [/lib/systemd/system/orvmetricd.service]=644
                 [/usr/share/man/man8/orvmetricd.8.gz]=644)
for f in "${!want[@]}"; do
  got=$(stat -c '%a %U:%G' "$f" 2>/dev/null || echo "missing")
  [ "$got" = "${want[$f]} root:root" ] || bad "$f is $got, want ${want[$f]} root:root"
done
# Any further file in /etc/orvmetricd is root's and unreadable to others.
while read -r m f; do
  [ $((8#$m & 8#007)) = 0 ] || bad "$f is mode $m: readable by every user"
done < <(find /etc/orvmetricd -type f -printf '%m %p\n')

# The postinst enables the unit for the next boot; without systemd running
# it starts nothing (and must not fail for that).
[ -L /etc/systemd/system/multi-user.target.wants/orvmetricd.service ] || bad "the postinst did not enable the unit"
if [ -d /run/systemd/system ]; then
  say "systemd runs here: the service the install started is stopped for the checks below"
  systemctl stop orvmetricd.service || bad "systemctl stop orvmetricd failed"
else
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/bin/orvmetricd ] && bad "the install started orvmetricd (pid ${p#/proc/}) without systemd"
  done
fi

/usr/bin/orvmetricd -version | grep -q '^orvmetricd 0\.' || bad "-version"
# Run from / without -config: the installed configuration.
if ! out=$(cd / && /usr/bin/orvmetricd -check 2>&1); then
  echo "$out"; bad "orvmetricd -check run from / does not pass on the installed configuration"
fi
grep -q '^Configuration /etc/orvmetricd/config.json and the files it names are fine$' <<<"$out" ||
  bad "orvmetricd -check from / did not read /etc/orvmetricd/config.json: $out"

warn=$(MANWIDTH=80 man --warnings -l /usr/share/man/man8/orvmetricd.8.gz 2>&1 >/dev/null || true)
[ -z "$warn" ] || bad "man page warnings: $warn"

unit=/lib/systemd/system/orvmetricd.service
grep -q '^ExecStart=/usr/bin/orvmetricd ' "$unit" || bad "unit does not start /usr/bin/orvmetricd"
v=$(systemd-analyze verify --man=no "$unit" 2>&1 || echo "exit $?")
[ -z "$v" ] || bad "systemd-analyze verify: $v"
# The confinement the unit promises.
sec=$(systemd-analyze security --offline=yes "$unit" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$sec")
if [ -z "$score" ]; then
  echo "$sec" | tail -n 5; bad "systemd-analyze security gave no figure"
elif awk -v s="$score" 'BEGIN { exit !(s > 4.0) }'; then
  bad "systemd-analyze security: exposure $score, at most 4.0 wanted"
else
  say "systemd-analyze security exposure $score"
fi

# --- The service's command, as the installed unit runs it -------------------
# There is no systemd to start it here: ExecStart is run from / with the
# unit's umask, nice level and open-file limit, systemd's PATH and nothing
# else of this shell's environment, standard input from /dev/null, and both
# output streams to one file (the journal); KillSignal stops it.

unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(unit_value ExecStart)
exec_start=${exec_start#[-@:+!]}
read -r -a unit_cmd <<<"$exec_start"
stop_timeout=$(unit_value TimeoutStopSec)
kill_signal=$(unit_value KillSignal)
kill_signal=${kill_signal:-SIGTERM}
if ! [[ "$stop_timeout" =~ ^[0-9]+$ ]]; then
  bad "unit: TimeoutStopSec '$stop_timeout' is not a number of seconds"
  stop_timeout=90
fi
[ "$stop_timeout" -ge 20 ] || bad "unit: TimeoutStopSec=$stop_timeout leaves no room above the 10 s shutdown"
unit_umask=$(unit_value UMask)
unit_nice=$(unit_value Nice)
unit_nofile=$(unit_value LimitNOFILE)
unit_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# start_unit_cmd OUT [NAME=VALUE...] -- ARG...: the daemon in the background,
# its pid in $started.
start_unit_cmd() {
  local out=$1; shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  (
    cd /
    umask "${unit_umask:-0022}"
    [ -z "$unit_nofile" ] || ulimit -n "$unit_nofile" 2>/dev/null || true
    exec 9>&-
    exec env -i PATH="$unit_path" "${envs[@]}" nice -n "${unit_nice:-0}" "$@"
  ) </dev/null >"$out" 2>&1 &
  started=$!
  pids+=("$started")
}
# stop_unit_cmd PID WHAT: KillSignal, then the unit's TimeoutStopSec for the
# exit; status 0 wanted. Sets $stop_secs.
stop_unit_cmd() {
  local pid=$1 what=$2 t0 rc=0
  t0=$EPOCHREALTIME
  alive "$pid" || bad "$what ended before it was stopped"
  kill -s "${kill_signal#SIG}" "$pid" 2>/dev/null || true
  for _ in $(seq $((stop_timeout * 10))); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    bad "$what still running ${stop_timeout} s (TimeoutStopSec) after $kill_signal: systemd would SIGKILL it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || rc=$?
  stop_secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  [ $rc = 0 ] || bad "$what exited with status $rc after $kill_signal, not 0"
}

# The installed configuration's status endpoint: a daemon of another test
# on this machine may hold it for a while.
status_addr=$(python3 -c 'import json; print(json.load(open("/etc/orvmetricd/config.json")).get("status_address", ""))')
if [ -n "$status_addr" ]; then
  for _ in $(seq 120); do
    (exec 3<>"/dev/tcp/${status_addr%:*}/${status_addr##*:}") 2>/dev/null || break
    sleep 1
  done
  (exec 3<>"/dev/tcp/${status_addr%:*}/${status_addr##*:}") 2>/dev/null &&
    bad "$status_addr, the installed status endpoint, has been taken by another process for 120 s"
fi

# 1. The installed service for its first minute: it must not flood the
# journal. The start-up lines name what this node lacks; after them, silence.
start_unit_cmd "$scratch/service.out" -- "${unit_cmd[@]}"
service_pid=$started
service_t0=${EPOCHREALTIME%.*}

# 2. Meanwhile a stop while IPMI tools hang: the installed configuration
# plus the ipmi collector and an IPMI receiver, each tool a fake on PATH that
# never ends and has a child. No status endpoint (the first run has it);
# TMPDIR stands for the unit's private /tmp.
mkdir -p "$scratch/bin" "$scratch/tmp"
for tool in ipmitool ipmi-sensors; do
  printf '#!/bin/sh\necho $$ >>%s/%s.pids\nsleep 300 &\nsleep 300\n' "$scratch" "$tool" >"$scratch/bin/$tool"
  chmod 0755 "$scratch/bin/$tool"
done
python3 - "$scratch" <<'EOF'
import json, sys
d = sys.argv[1]
cfg = json.load(open("/etc/orvmetricd/config.json"))
col = json.load(open(cfg["collectors"]))
col["ipmistat"] = {}
json.dump(col, open(d + "/collectors.json", "w"))
json.dump({"bmc": {"type": "ipmi", "interval": "1s", "username": "u", "password": "p",
                   "endpoint": "ipmi-sensors://%h-bmc", "client_config": [{"host_list": "n1"}]}},
          open(d + "/receivers.json", "w"))
cfg["collectors"] = d + "/collectors.json"
cfg["receivers"] = d + "/receivers.json"
cfg.pop("status_address", None)
json.dump(cfg, open(d + "/config.json", "w"))
EOF
chmod 0600 "$scratch/receivers.json"
hung_cmd=()
for ((i = 0; i < ${#unit_cmd[@]}; i++)); do
  hung_cmd+=("${unit_cmd[i]}")
  [ "${unit_cmd[i]}" = -config ] && { hung_cmd+=("$scratch/config.json"); i=$((i + 1)); }
done
start_unit_cmd "$scratch/hung.out" "PATH=$scratch/bin:$unit_path" "TMPDIR=$scratch/tmp" -- "${hung_cmd[@]}"
hung_pid=$started
for _ in $(seq 600); do
  [ -s "$scratch/ipmitool.pids" ] && [ -s "$scratch/ipmi-sensors.pids" ] && break
  alive "$hung_pid" || break
  sleep 0.1
done
if [ -s "$scratch/ipmitool.pids" ] && [ -s "$scratch/ipmi-sensors.pids" ]; then
  stop_unit_cmd "$hung_pid" "the service with hung IPMI tools"
  say "stop with hung IPMI tools: exit after $stop_secs s (TimeoutStopSec=$stop_timeout)"
  # Each tool ran in a process group of its own, killed with the group: no
  # member may live on (a killed orphan may stay a zombie a moment, until
  # PID 1 collects it).
  groups=" $(tr '\n' ' ' <"$scratch/ipmitool.pids")$(tr '\n' ' ' <"$scratch/ipmi-sensors.pids")"
  group_left() {
    local f st
    for f in /proc/[0-9]*/stat; do
      { read -r st <"$f"; } 2>/dev/null || continue
      st=${st##*) }  # state ppid pgrp ...
      read -r -a st <<<"$st"
      [[ "$groups" == *" ${st[2]} "* && "${st[0]}" != Z ]] && echo -n "${f//[^0-9]/} "
    done
    return 0
  }
  for _ in $(seq 50); do
    [ -z "$(group_left)" ] && break
    sleep 0.1
  done
  left=$(group_left)
  [ -z "$left" ] || bad "IPMI tools outlived the daemon: $left"
  [ -z "$(ls -A "$scratch/tmp")" ] || bad "left in the service's TMPDIR: $(ls -A "$scratch/tmp")"
else
  cat "$scratch/hung.out"
  bad "the fake IPMI tools were not started within 60 s"
fi

# Back to the first run: the rest of its minute.
startup_lines=""
while alive "$service_pid" && [ $((${EPOCHREALTIME%.*} - service_t0)) -lt "$run_seconds" ]; do
  if [ -z "$startup_lines" ] && [ $((${EPOCHREALTIME%.*} - service_t0)) -ge 15 ]; then
    startup_lines=$(wc -l <"$scratch/service.out")
  fi
  sleep 0.5
done
if alive "$service_pid"; then
  lines=$(wc -l <"$scratch/service.out")
  startup_lines=${startup_lines:-$lines}
  stop_unit_cmd "$service_pid" "the installed service"
  say "the installed service wrote $lines lines in $run_seconds s ($startup_lines in its first 15 s)," \
    "$(($(wc -l <"$scratch/service.out") - lines)) at its stop after $stop_secs s"
  if [ "$lines" -gt 20 ] || [ $((lines - startup_lines)) -gt 3 ]; then
    head -n 40 "$scratch/service.out"
    bad "the installed service wrote $lines lines in $run_seconds s, $((lines - startup_lines)) after its first 15 s" \
      "(at most 20, and 3 after start-up, wanted)"
  fi
  grep -q 'Shutdown\.\.\.' "$scratch/service.out" || { cat "$scratch/service.out"; bad "the installed service did not log its shutdown"; }
else
  cat "$scratch/service.out"
  bad "the installed service ended by itself"
fi

# --- Purged: the machine as it was ------------------------------------------

installed=0
if ! apt_get purge -y orvmetricd >"$scratch/purge.log" 2>&1; then
  cat "$scratch/purge.log"; bad "apt-get purge failed"
else
  rm -f "$marker"
fi
[ "$(status)" = un ] || [ "$(status)" = pn ] || [ -z "$(status)" ] || bad "after apt-get purge the package is '$(status)'"
for p in "${left_paths[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    [ -n "${was_there[$p]:-}" ] || bad "left after the purge: $p"
  fi
done

[ $fail = 0 ] && say "$deb passed (installed, run and purged)"
exit $fail
