#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh            plain build (g++), build/
#   scripts/test.sh asan       clang, AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/
#                              (with the fuzzers, which scripts/fuzz.sh then runs)
#   scripts/test.sh tsan       clang, ThreadSanitizer, build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

mode=${1:-plain}
# The project is C++ only. A C compiler is named only for the sanitizer
# builds: they build GoogleTest from source, whose project enables C as well,
# and it must be the same clang. Elsewhere CMake would warn of an unused
# CMAKE_C_COMPILER.
case "$mode" in
  plain) dir=build;      cc="";    cxx=g++;     san="";                  bench=ON;  fuzz=OFF ;;
  asan)  dir=build-asan; cc=clang; cxx=clang++; san="address,undefined"; bench=OFF; fuzz=ON ;;
  tsan)  dir=build-tsan; cc=clang; cxx=clang++; san="thread";            bench=OFF; fuzz=OFF ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${cc:+-DCMAKE_C_COMPILER=$cc} -DCMAKE_CXX_COMPILER=$cxx \
  -DCAMRES_SANITIZE="$san" -DCAMRES_BUILD_BENCH=$bench -DCAMRES_FUZZ=$fuzz >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0
rc=0
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 300 || rc=$?
# ctest lists a skipped test without its reason: print each one's from the
# log (GoogleTest's skip message; unittest's "skipped '...'").
awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
     /: Skipped$/ { where = $1; getline why }
     /^\[  SKIPPED \] [^ ]+ \(/ { printf "skipped %s: %s (%s)\n", test, why, where }
     / \.\.\. skipped / { sub(/^ +/, ""); printf "skipped in %s: %s\n", test, $0 }' \
  "$dir/Testing/Temporary/LastTest.log"
exit $rc
