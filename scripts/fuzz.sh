#!/usr/bin/env bash
# Runs every libFuzzer target of the project for a bounded time each, in the
# ASan+UBSan build (build-asan/, the one `scripts/test.sh asan` makes).
#   scripts/fuzz.sh                  every fuzzer
#   scripts/fuzz.sh parcel_fuzzer    only the ones named
#   CAMRES_FUZZ_SECONDS=10 scripts/fuzz.sh   seconds per fuzzer (default 60)
# Fuzzers are found through build-asan/fuzzers/, which camres_fuzzer() fills
# (cmake/CamresFuzz.cmake): there is no list here to keep in sync.
# Each fuzzer starts from a temporary copy of its checked-in seed corpus, so
# the seeds stay as they are. Exit status 1 when any fuzzer finds a crash, a
# leak or a hang; the input that did it stays under
# build-asan/fuzz-artifacts/<name>/ and its path is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build-asan
seconds=${CAMRES_FUZZ_SECONDS:-60}
if [ -f "$dir/CMakeCache.txt" ]; then
  # Keeps the rest of the configuration that test.sh chose.
  cmake -S . -B "$dir" -DCAMRES_FUZZ=ON >/dev/null
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCAMRES_SANITIZE=address,undefined -DCAMRES_BUILD_BENCH=OFF -DCAMRES_FUZZ=ON >/dev/null
fi
cmake --build "$dir" --target camres_fuzzers

shopt -s nullglob
registered=("$dir"/fuzzers/*.fuzzer)
if [ ${#registered[@]} -eq 0 ]; then
  echo "fuzz: no fuzzers registered in $dir/fuzzers" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
ran=0
for entry in "${registered[@]}"; do
  name=$(basename "$entry" .fuzzer)
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  { read -r binary; read -r corpus; } <"$entry"
  artifacts="$dir/fuzz-artifacts/$name"
  log="$dir/fuzz-artifacts/$name.log"
  rm -rf "$artifacts" && mkdir -p "$artifacts" "$work/$name"
  cp -R "$corpus"/. "$work/$name"/
  echo "fuzz: $name for ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  ran=$((ran + 1))
  # -timeout: one input running this long is a hang, reported like a crash.
  if "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work/$name" >"$log" 2>&1; then
    echo "fuzz: $name ok, $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$log" || echo 'no stats')," \
         "corpus grew to $(ls "$work/$name" | wc -l)"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED; log $log:" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|deadly signal|Test unit written' "$log" | head -n 20 >&2 || true
    for input in "$artifacts"/*; do
      echo "fuzz: crashing input: $input (reproduce: $binary $input)" >&2
    done
  fi
done

if [ "$ran" -eq 0 ]; then
  echo "fuzz: no fuzzer matches: $*" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all $ran fuzzers ran ${seconds}s each without a finding"
