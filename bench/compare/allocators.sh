#!/usr/bin/env bash
# The record pool against general allocators built for many threads
# (mimalloc, jemalloc; Debian's libmimalloc2.0 and libjemalloc2): the
# hand-over benchmark of records between threads (orv_bench
# BM_RecordHandOver) and the daemon's memory under compare.sh, each with
# glibc's malloc and with each allocator put in through LD_PRELOAD.
#
#   bench/compare/allocators.sh [SECONDS]     (compare.sh's run length, default 30)
#
# Uses build/orvmetricd and build/bench/orv_bench (built if missing).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-30}"
bench="${ORV_BENCH:-$root/build/bench/orv_bench}"
if [[ ! -x "$bench" ]]; then
  make -C "$root/build" -j"${JOBS:-6}" orv_bench >/dev/null
fi

libdir=/usr/lib/x86_64-linux-gnu
declare -A libs=([glibc]="" [mimalloc]="$libdir/libmimalloc.so.2" [jemalloc]="$libdir/libjemalloc.so.2")
for name in glibc mimalloc jemalloc; do
  lib="${libs[$name]}"
  if [[ -n "$lib" && ! -e "$lib" ]]; then
    echo "$name: $lib not installed" >&2
    continue
  fi
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  env ${lib:+LD_PRELOAD=$lib} "$bench" --benchmark_filter=BM_RecordHandOver --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "_median|_mean" || true
  PRELOAD="$lib" INGEST=0 "$here/compare.sh" "$secs" | grep -E "^(orvmetricd|shipped configuration)"
done
