#!/bin/sh
# Builds the fuzz targets fuzz/*_fuzz.cpp with clang's libFuzzer, AddressSanitizer
# and UBSan into build-fuzz/<name>. Each target lists, in comment lines
# "// fuzz-sources:" and "// fuzz-libs:", the sources it needs (relative to the
# repository, globs allowed) and its link flags, so a target builds only the
# code it exercises.
#
#   fuzz/build.sh                     build every target
#   fuzz/build.sh lineprotocol_fuzz   build one
#   build-fuzz/lineprotocol_fuzz -max_total_time=180 fuzz/corpus/lineprotocol
set -eu
cd "$(dirname "$0")/.."
CXX=${CXX:-clang++-14}
out=build-fuzz
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
if [ $# -gt 0 ]; then targets=$*; else targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'); fi
for t in $targets; do
  src=fuzz/$t.cpp
  sources=$(sed -n 's,^// fuzz-sources:,,p' "$src")
  libs=$(sed -n 's,^// fuzz-libs:,,p' "$src")
  echo "building $out/$t"
  # shellcheck disable=SC2086 # word splitting of the lists is intended
  $CXX $flags -o "$out/$t" "$src" $sources $libs
done
