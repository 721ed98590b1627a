#!/bin/sh
# Builds the expression fuzz target with clang's libFuzzer and AddressSanitizer.
# The logger and the sysfs topology reader are left out (their headers need a
# newer clang than 14 for std::source_location); a fixed layout stands in.
# Usage: fuzz/build.sh [output]   then: ./expr_fuzz -max_total_time=180 corpus/
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/expr_fuzz}
mkdir -p "$(dirname "$out")"
CXX=${CXX:-clang++-14}
$CXX -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/expr_fuzz.cpp" \
  "$root"/src/pkg/orvExpr/*.cpp \
  "$root/src/internal/metricAggregator/metricAggregatorFunctions.cpp" \
  "$here/topology_stub.cpp" \
  "$root"/src/pkg/orvMetric/*.cpp \
  "$root"/src/pkg/orvCore/textform.cpp "$root"/src/pkg/orvCore/timeutil.cpp \
  $(pkg-config --cflags --libs re2) -lfmt -lpthread \
  -o "$out"
echo "$out"
