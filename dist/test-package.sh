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
"$root/usr/bin/orvmetricd" -version | grep -q '^orvmetricd 0\.' || bad "-version"

warn=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/orvmetricd.8.gz" 2>&1 >/dev/null || true)
[ -z "$warn" ] || bad "man page warnings: $warn"

unit="$root/lib/systemd/system/orvmetricd.service"
grep -q '^ExecStart=/usr/bin/orvmetricd ' "$unit" || bad "unit does not start /usr/bin/orvmetricd"
sed "s#/usr/bin/orvmetricd#$root/usr/bin/orvmetricd#" "$unit" >"$root/orvmetricd.service"
v=$(systemd-analyze verify --man=no "$root/orvmetricd.service" 2>&1 || echo "exit $?")
[ -z "$v" ] || bad "systemd-analyze verify: $v"

[ $fail = 0 ] && echo "test-package: $deb passed"
exit $fail
