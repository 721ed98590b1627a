#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan
# into build/fuzz/<target>. Each target is built from the sources it
# exercises only: the logger and the sysfs topology reader are left out
# (their headers need a newer clang than 14 for std::source_location); for
# the expression target a fixed layout stands in for the topology.
#
#   fuzz/build.sh                      every target
#   fuzz/build.sh lineprotocol_fuzz    one target
#   build/fuzz/expr_fuzz -max_total_time=180 -dict=fuzz/expr.dict fuzz/seeds
#   build/fuzz/lineprotocol_fuzz -max_total_time=180 fuzz/corpus/lineprotocol
#   build/fuzz/hostlist_fuzz -max_total_time=180 fuzz/corpus/hostlist
#   build/fuzz/ipmisensors_fuzz -max_total_time=180 fuzz/corpus/ipmisensors
#   build/fuzz/redfish_fuzz -max_total_time=180 fuzz/corpus/redfish
#   build/fuzz/spool_fuzz -max_total_time=180 fuzz/corpus/spool
# fuzz/run.sh builds and runs every target for a bounded time (CI).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$root/build/fuzz
mkdir -p "$out"
CXX=${CXX:-clang++-14}
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

targets=${*:-expr_fuzz lineprotocol_fuzz hostlist_fuzz ipmisensors_fuzz redfish_fuzz spool_fuzz}
for t in $targets; do
  case $t in
    expr_fuzz)
      sources="$root/src/pkg/orvExpr/*.cpp
        $here/topology_stub.cpp $root/src/pkg/orvMetric/*.cpp $root/src/pkg/lineprotocol/*.cpp
        $root/src/pkg/orvChan/chan.cpp $root/src/pkg/orvCore/textform.cpp
        $root/src/pkg/orvCore/timeutil.cpp"
      libs="$(pkg-config --cflags --libs re2) -lfmt -lpthread"
      ;;
    lineprotocol_fuzz)
      sources="$root/src/pkg/lineprotocol/*.cpp $root/src/pkg/orvMetric/*.cpp $root/src/pkg/orvChan/chan.cpp
        $root/src/pkg/orvCore/textform.cpp
        $root/src/pkg/orvCore/timeutil.cpp"
      libs="-lfmt"
      ;;
    hostlist_fuzz)
      sources="$root/src/pkg/hostlist/hostlist.cpp $root/src/pkg/orvCore/error.cpp"
      libs=""
      ;;
    ipmisensors_fuzz)
      sources="$root/src/receivers/ipmiSensorsParser.cpp $root/src/pkg/orvMetric/*.cpp $root/src/pkg/lineprotocol/*.cpp
        $root/src/pkg/orvChan/chan.cpp
        $root/src/pkg/orvCore/textform.cpp $root/src/pkg/orvCore/timeutil.cpp $root/src/pkg/orvCore/numparse.cpp
        $root/src/pkg/orvCore/error.cpp"
      libs="-lfmt -lpthread"
      ;;
    redfish_fuzz)
      sources="$root/src/pkg/redfishClient/*.cpp $root/src/pkg/orvCore/error.cpp
        $root/src/pkg/orvCore/textform.cpp $root/src/pkg/orvCore/numparse.cpp"
      libs="$(pkg-config --cflags --libs libcurl) -lfmt -lpthread"
      ;;
    spool_fuzz)
      sources="$root/src/sinks/spoolFormat.cpp"
      libs="-lz"
      ;;
    *)
      echo "unknown fuzz target $t" >&2
      exit 2
      ;;
  esac
  # shellcheck disable=SC2086 # the lists are split on purpose
  $CXX $flags -I"$root/src" -o "$out/$t" "$here/$t.cpp" $sources $libs
  echo "$out/$t"
done
