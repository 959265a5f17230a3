#!/usr/bin/env bash
# Compares two builds of bench/transport_bench in interleaved rounds on the
# same cores: each round runs the "before" and the "after" binary (the order
# alternating from round to round), each once for the timed table and once
# for the instruction table, and records the load beside each run. Prints
# the median over the rounds of each row's median, and the per-round ratios
# after / before.
#
#   bash scripts/bench-rounds.sh BEFORE_BIN AFTER_BIN [OUT_DIR]
#
# BEFORE_BIN and AFTER_BIN are build/bin directories (each with
# transport_bench and hwservicemanager). Settings, from the environment:
#   ROUNDS (5), CPUS (taskset list, 4-11), FILTER (--benchmark_filter, all
#   rows), MIN_TIME (--benchmark_min_time, the library's default),
#   INSTRUCTIONS (1: also the instruction table; 0: not).
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
out=${3:-$(mktemp -d /tmp/camres-rounds.XXXXXX)}
mkdir -p "$out"
rounds=${ROUNDS:-5}
cpus=${CPUS:-4-11}
filter=${FILTER:-.}
instructions=${INSTRUCTIONS:-1}
extra=()
if [[ -n ${MIN_TIME:-} ]]; then extra+=("--benchmark_min_time=$MIN_TIME"); fi

for side in before after; do
  dir=$before
  [[ $side == after ]] && dir=$after
  for f in transport_bench hwservicemanager; do
    [[ -x $dir/$f ]] || { echo "bench-rounds: no $dir/$f" >&2; exit 1; }
  done
done

echo "bench-rounds: $rounds rounds on cores $cpus, filter '$filter', results in $out"
for ((r = 1; r <= rounds; r++)); do
  order=(before after)
  ((r % 2 == 0)) && order=(after before)
  for side in "${order[@]}"; do
    dir=$before
    [[ $side == after ]] && dir=$after
    # A copied bin/ finds its libraries beside it in ../lib, not where it was built.
    libs=$(cd "$dir/.." && pwd)/lib
    echo "round $r $side timed: load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/load.txt"
    LD_LIBRARY_PATH=$libs taskset -c "$cpus" "$dir/transport_bench" --benchmark_filter="$filter" \
      --benchmark_enable_random_interleaving=true "${extra[@]}" \
      --benchmark_out="$out/$side.$r.json" --benchmark_out_format=json >"$out/$side.$r.txt" 2>"$out/$side.$r.err" ||
      echo "round $r $side timed: failed ($?), see $out/$side.$r.err" | tee -a "$out/load.txt"
    if [[ $instructions == 1 ]]; then
      echo "round $r $side instructions: load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/load.txt"
      LD_LIBRARY_PATH=$libs taskset -c "$cpus" "$dir/transport_bench" --instructions \
        >"$out/$side.$r.instructions" 2>"$out/$side.$r.instructions.err" ||
        echo "round $r $side instructions: failed ($?)" | tee -a "$out/load.txt"
    fi
  done
done

python3 - "$out" "$rounds" <<'PY'
import json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
# The figures of each row worth comparing: its time and these counters.
counters = ["cpu_ns_caller", "cpu_ns_peer", "cpu_ns_both", "p50_us", "p99_us", "calls_per_s", "cpu_ns_per_call",
            "cpu_percent_of_core"]

def timed(side, r):
    try:
        data = json.load(open(f"{out}/{side}.{r}.json"))
    except (OSError, ValueError):
        return {}
    rows = {}
    for b in data["benchmarks"]:
        single = b.get("run_type") == "iteration" and b.get("repetitions", 1) == 1
        if b.get("aggregate_name") != "median" and not single:
            continue
        name = re.sub(r"/repeats:\d+|_median$", "", b.get("run_name", b["name"]))
        figures = {"time_" + b["time_unit"]: b["real_time"]}
        for c in counters:
            if c in b:
                figures[c] = b[c]
        rows[name] = figures
    return rows

def counted(side, r):
    rows = {}
    try:
        lines = open(f"{out}/{side}.{r}.instructions").read().splitlines()
    except OSError:
        return rows
    for line in lines:
        m = re.match(r"(.*?)\s+(\d+)\s+(\d+)$", line)
        if m:
            rows[m.group(1)] = {"instr_client": float(m.group(2)), "instr_service": float(m.group(3))}
    return rows

def fmt(v):
    return f"{v:.4g}" if abs(v) < 1e5 else f"{v:.0f}"

for title, reader in (("timed rows", timed), ("instructions per call", counted)):
    runs = {side: [reader(side, r) for r in range(1, rounds + 1)] for side in ("before", "after")}
    names = []
    for side in ("before", "after"):
        for run in runs[side]:
            names += [n for n in run if n not in names]
    if not names:
        continue
    print(f"\n== {title}: median over rounds (before | after), per-round after/before")
    for name in names:
        figures = []
        for run in runs["before"] + runs["after"]:
            figures += [f for f in run.get(name, {}) if f not in figures]
        for f in figures:
            b = [run[name][f] for run in runs["before"] if f in run.get(name, {})]
            a = [run[name][f] for run in runs["after"] if f in run.get(name, {})]
            ratios = [ra[name][f] / rb[name][f] for rb, ra in zip(runs["before"], runs["after"])
                      if f in rb.get(name, {}) and f in ra.get(name, {}) and rb[name][f] != 0]
            mb = fmt(statistics.median(b)) if b else "-"
            ma = fmt(statistics.median(a)) if a else "-"
            rs = " ".join(f"{x:.2f}" for x in ratios)
            print(f"{name:60s} {f:20s} {mb:>10s} | {ma:>10s}   {rs}")
PY
echo
cat "$out/load.txt"
