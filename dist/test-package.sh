#!/usr/bin/env bash
# Checks the Debian package in DIR (default build-deb): contents, metadata,
# lintian errors, the man page and unit file, and the installed configuration
# through the installed binary, from a scratch root.
set -euo pipefail
dir=${1:-build-deb}
deb=$(ls "$dir"/orvmetricd_*.deb | grep -v dbgsym | head -n 1)
fail=0
bad() { echo "test-package: $*" >&2; fail=1; }

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's#^\./#/#')
for f in /usr/bin/orvmetricd /usr/lib/orvmetricd/orvmetricd-net.so /etc/orvmetricd/config.json \
         /etc/orvmetricd/collectors.json /etc/orvmetricd/router.json /etc/orvmetricd/sinks.json \
         /lib/systemd/system/orvmetricd.service /usr/share/man/man8/orvmetricd.8.gz \
         /usr/share/doc/orvmetricd/README.md.gz /usr/share/doc/orvmetricd/copyright; do
  grep -qx -- "$f" <<<"$contents" || bad "missing from the package: $f"
done
ls "$dir"/orvmetricd_*.deb >/dev/null

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: orvmetricd$' <<<"$info" || bad "control: no Package field"
grep -q '^ Depends: .*libcurl' <<<"$info" || bad "control: library dependencies not pulled in (Depends: $(grep Depends <<<"$info"))"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
for f in config.json collectors.json router.json sinks.json; do
  grep -qx "/etc/orvmetricd/$f" <<<"$conffiles" || bad "not a conffile: /etc/orvmetricd/$f"
done

# Modes as installed: the configuration is root's alone (the sinks file may
# hold passwords and tokens).
declare -A want_mode=([config.json]=-rw-r----- [collectors.json]=-rw-r----- [router.json]=-rw-r----- \
                      [sinks.json]=-rw-------)
for f in "${!want_mode[@]}"; do
  line=$(dpkg-deb --contents "$deb" | grep " \./etc/orvmetricd/$f\$" || true)
  mode=${line%% *}
  owner=$(awk '{print $2}' <<<"$line")
  [ "$mode" = "${want_mode[$f]}" ] || bad "/etc/orvmetricd/$f has mode $mode, want ${want_mode[$f]}"
  [ "$owner" = root/root ] || bad "/etc/orvmetricd/$f is owned by $owner, want root/root"
done

# Errors fail the check; warnings are shown.
lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
[ -n "$lint" ] && echo "$lint"
grep -q '^E: ' <<<"$lint" && bad "lintian reports errors"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
grep -q '"/etc/orvmetricd/collectors.json"' "$root/etc/orvmetricd/config.json" || bad "config.json does not name /etc/orvmetricd"

# The installed configuration, read by the installed binary; its paths are
# absolute, so they are pointed into the scratch root.
sed "s#/etc/orvmetricd/#$root/etc/orvmetricd/#g" "$root/etc/orvmetricd/config.json" >"$root/check.json"
if ! out=$("$root/usr/bin/orvmetricd" -check -config "$root/check.json" 2>&1); then
  echo "$out"; bad "orvmetricd -check failed on the installed configuration"
fi
# The installed configuration as the installed daemon finds it: run from /
# without -config (the packaged /etc/orvmetricd/config.json is laid over the
# host's /etc in a mount namespace of its own), and the service's own
# command for a while: it must not flood the journal.
if unshare --mount --propagation private true 2>/dev/null; then
  in_installed_etc() {
    unshare --mount --propagation private sh -c \
      'mount -t overlay overlay -o "lowerdir=$1/etc:/etc" /etc && cd / && shift && exec "$@"' sh "$root" "$@"
  }
  if ! out=$(in_installed_etc "$root/usr/bin/orvmetricd" -check 2>&1); then
    echo "$out"; bad "orvmetricd -check run from / does not pass on the installed configuration"
  fi
  grep -q '^Configuration /etc/orvmetricd/config.json and the files it names are fine$' <<<"$out" ||
    bad "orvmetricd -check from / did not read /etc/orvmetricd/config.json: $out"
  exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/orvmetricd.service")
  read -r -a cmd <<<"$exec_start"
  cmd[0]=$root${cmd[0]}
  # timeout ends it with SIGTERM, as systemd stops it.
  in_installed_etc timeout -s TERM 20 "${cmd[@]}" >"$root/run.out" 2>&1 || true
  lines=$(wc -l <"$root/run.out")
  if [ "$lines" -gt 20 ]; then
    head -n 30 "$root/run.out"; bad "the installed service wrote $lines lines in 20 s (at most 20 wanted)"
  fi
  grep -q 'Shutdown\.\.\.' "$root/run.out" || { cat "$root/run.out"; bad "the installed service did not run until stopped"; }
else
  echo "test-package: no mount namespace here (unshare refused): -check from / and the 20 s run skipped"
fi
"$root/usr/bin/orvmetricd" -version | grep -q '^orvmetricd 0\.' || bad "-version"

warn=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/orvmetricd.8.gz" 2>&1 >/dev/null || true)
[ -z "$warn" ] || bad "man page warnings: $warn"

unit="$root/lib/systemd/system/orvmetricd.service"
grep -q '^ExecStart=/usr/bin/orvmetricd ' "$unit" || bad "unit does not start /usr/bin/orvmetricd"
sed "s#/usr/bin/orvmetricd#$root/usr/bin/orvmetricd#" "$unit" >"$root/orvmetricd.service"
v=$(systemd-analyze verify --man=no "$root/orvmetricd.service" 2>&1 || echo "exit $?")
[ -z "$v" ] || bad "systemd-analyze verify: $v"

# The confinement the unit promises.
sec=$(systemd-analyze security --offline=yes "$root/orvmetricd.service" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$sec")
if [ -z "$score" ]; then
  echo "$sec" | tail -n 5; bad "systemd-analyze security gave no figure"
elif awk -v s="$score" 'BEGIN { exit !(s > 4.0) }'; then
  bad "systemd-analyze security: exposure $score, at most 4.0 wanted"
else
  echo "test-package: systemd-analyze security exposure $score"
fi
grep -q '^TimeoutStopSec=30$' "$unit" || bad "unit: TimeoutStopSec is not 30"

[ $fail = 0 ] && echo "test-package: $deb passed"
exit $fail
