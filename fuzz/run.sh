#!/bin/sh
# Builds every fuzz target and runs each for a bounded time over its corpus
# (a copy, so that CI leaves the checked-in corpus as it is). A crash, a
# leak or a broken property fails the run.
#
#   fuzz/run.sh            every target, FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=300 fuzz/run.sh redfish_fuzz
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${FUZZ_SECONDS:-20}
targets=${*:-expr_fuzz lineprotocol_fuzz hostlist_fuzz ipmisensors_fuzz redfish_fuzz spool_fuzz}
# shellcheck disable=SC2086
sh "$here/build.sh" $targets >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in $targets; do
  case $t in
    expr_fuzz) corpus=$here/seeds; extra="-dict=$here/expr.dict" ;;
    *) corpus=$here/corpus/${t%_fuzz}; extra="" ;;
  esac
  mkdir -p "$work/$t"
  cp -r "$corpus"/. "$work/$t"/ 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s"
  # -rss_limit_mb holds every target to the memory bounds it promises.
  # shellcheck disable=SC2086
  "$root/build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=0 $extra \
    -artifact_prefix="$work/" "$work/$t" >"$work/$t.log" 2>&1 || {
    tail -n 40 "$work/$t.log"
    for a in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-*; do
      [ -e "$a" ] && cp "$a" "$root/build/fuzz/" && echo "artifact: build/fuzz/$(basename "$a")"
    done
    exit 1
  }
done
