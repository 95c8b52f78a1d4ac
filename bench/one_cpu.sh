#!/bin/sh
# One CPU's run of the largest case (750 stations, 5000 targets) on each
# kernel path, in paired rounds: every round runs the one-core floor
# (bench/peak) and each path once, on the same CPU, so that a busy or
# throttled moment slows a whole round rather than one path. Prints, per path,
# the median wall time and the median of its rounds' ratios to the floor of
# the same round, the least wall time against the least floor (the rounds a
# busy machine disturbed least), and the engine's phases on that path and CPU
# (the block estimates of 5000 targets and krigmatinv, medians of krige_bench's
# BM_tuning for the tuning chosen here; the rest is the run's other work: the
# condition estimate, reading, writing, page faults), then the median of the
# rounds' portable / avx2 ratios.
#
#   sh bench/one_cpu.sh <release build folder> [cpu] [rounds]
set -eu
build=${1:-build-release}
cpu=${2:-0}
rounds=${3:-12}
here=$(dirname "$0")
. "$here/largest.sh"
with=$build/tests/support/tolvane-with
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine is missing (Debian package hyperfine)"; exit 1
fi
kriged=$(awk 'NR > 1 && $3 == 0' "$t" | wc -l)
flops=$(awk -v m="$kriged" 'BEGIN { n = 750; nd = n + 3; printf "%.0f", 2 * m * n * nd + 2 * nd^3 }')
paths=portable
grep -qw avx2 /proc/cpuinfo && paths="avx2 $paths"
grep -qw avx512f /proc/cpuinfo && paths="avx512 $paths"
r=1
while [ "$r" -le "$rounds" ]; do
  taskset -c "$cpu" "$build/bench/peak" "$flops" | awk '/^limit/ { print $2 }' >>"$data/floor"
  set -- -N --runs 1 --export-json "$data/round$r.json"
  for p in $paths; do
    set -- "$@" -n "$p" "taskset -c $cpu $with $p 1 $s $t $data/$p.csv"
  done
  hyperfine "$@" >/dev/null 2>&1
  for p in $paths; do
    cmp -s "$data/portable.csv" "$data/$p.csv" || { echo "the $p run's file differs"; exit 1; }
  done
  r=$((r + 1))
done
taskset -c "$cpu" "$build/bench/krige_bench" --benchmark_filter='BM_tuning' \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$data/phases.json" 2>/dev/null
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "family $(grep -m1 'cpu family' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')" \
  "model $(grep -m1 '^model\s' /proc/cpuinfo | cut -d: -f2 | tr -d ' '), $(nproc) CPUs; CPU $cpu," \
  "$rounds paired rounds"
python3 - "$data" "$rounds" "$paths" <<'PY'
import json, statistics, sys
data, rounds, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
floors = [float(x) for x in open(f"{data}/floor")]
floor = statistics.median(floors)
wall = {p: [] for p in paths}
for r in range(1, rounds + 1):
    for res in json.load(open(f"{data}/round{r}.json"))["results"]:
        wall[res["command"]].append(res["times"][0])
names = {1: "portable", 2: "avx2", 3: "avx512"}
phase, others = {}, {}
for b in json.load(open(f"{data}/phases.json"))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    p = names[int(b["name"].split("path:")[1].split("/")[0])]
    kind = "inv" if "/inverse:1" in b["name"] else "eval"
    tuning = b["label"].split()[1]
    into = phase if "(chosen here)" in b["label"] else others
    into.setdefault(p if into is phase else f"{p} ({tuning})", {"tuning": tuning})[kind] = (
        b["real_time"] / 1e3)
print(f"one-core floor: median {floor * 1e3:.1f} ms, least {min(floors) * 1e3:.1f} ms")
print(f"{'path (tuning)':<22}{'wall ms':>9}{'x floor':>9}{'least':>8}{'x least':>9}"
      f"{'estimates':>11}{'krigmatinv':>12}{'the rest':>10}")
for p in paths:
    w = statistics.median(wall[p])
    ratio = statistics.median(a / f for a, f in zip(wall[p], floors))
    ph = phase.get(p, {})
    e, i = ph.get("eval", 0.0), ph.get("inv", 0.0)
    name = f"{p} ({ph.get('tuning', '?')})"
    print(f"{name:<22}{w * 1e3:>9.1f}{ratio:>9.2f}{min(wall[p]) * 1e3:>8.1f}"
          f"{min(wall[p]) / min(floors):>9.2f}{e * 1e3:>11.1f}{i * 1e3:>12.1f}{(w - e - i) * 1e3:>10.1f}")
for name, ph in others.items():
    print(f"{name + ', not chosen here':<48}{ph['eval'] * 1e3:>11.1f}{ph['inv'] * 1e3:>12.1f}")
if "avx2" in wall:
    ratio = statistics.median(a / b for a, b in zip(wall["portable"], wall["avx2"]))
    print(f"portable / avx2, median of the rounds' ratios: {ratio:.2f}x")
PY
