#!/bin/sh
# Whole runs by size, 3 to 750 stations with targets in proportion (5000 at
# 750), on one CPU (taskset -c 0, so one thread) and on every CPU, side by
# side in hyperfine runs per size: the default must never be the slower.
# Both go through taskset, so that both pay for its start. With a second
# tolvane (a build from before a change), its runs on one CPU and on every
# CPU stand beside them. Prints a table of medians and ratios.
#
#   ROUNDS=5 sh bench/ladder.sh <release build folder> [other tolvane]
set -eu
build=${1:-build-release}
other=${2:-}
tolvane=$build/tool/tolvane
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine is missing (Debian package hyperfine)"; exit 1
fi
all=0-$(($(nproc) - 1))
rounds=${ROUNDS:-5}
for n in 3 20 50 100 200 400 750; do
  m=$((n * 5000 / 750))
  [ "$m" -ge 20 ] || m=20
  d=$data/$n
  sh "$(dirname "$0")/make_data.sh" "$d" "$n" "$m"
  in="$d/stations.txt $d/targets.txt"
  one="taskset -c 0 $tolvane $in $d/o1.csv" every="taskset -c $all $tolvane $in $d/o2.csv"
  # Rounds of a few runs each, the order of the commands alternating, so
  # that both meet the same load of a shared machine; the table takes the
  # median of the rounds. Few stations give warnings (exit status 3); the
  # files are compared below.
  r=1
  while [ "$r" -le "$rounds" ]; do
    if [ $((r % 2)) -eq 1 ]; then
      set -- -n "1 CPU" "$one" -n "all CPUs" "$every"
    else
      set -- -n "all CPUs" "$every" -n "1 CPU" "$one"
    fi
    if [ -n "$other" ]; then
      set -- "$@" -n "other, 1 CPU" "taskset -c 0 $other $in $d/o3.csv" \
        -n "other, all CPUs" "taskset -c $all $other $in $d/o4.csv"
    fi
    hyperfine -N -i --warmup 2 --runs 10 --export-json "$d/round$r.json" "$@" >/dev/null 2>&1
    r=$((r + 1))
  done
  cmp -s "$d/o1.csv" "$d/o2.csv" || { echo "$n stations: the runs' files differ"; exit 1; }
done
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here"
python3 - "$data" <<'PY'
import glob, json, os, statistics, sys
data = sys.argv[1]
sizes = sorted(int(n) for n in os.listdir(data))

def medians(n):
    """Each command's median over the rounds of the rounds' medians, and the
    median of the rounds' ratios of 1 CPU to all CPUs."""
    rounds = []
    for f in sorted(glob.glob(f"{data}/{n}/round*.json")):
        rounds.append({r["command"]: r["median"] for r in json.load(open(f))["results"]})
    names = list(rounds[0])
    med = {c: statistics.median(r[c] for r in rounds) for c in names}
    ratio = statistics.median(r["1 CPU"] / r["all CPUs"] for r in rounds)
    return med, ratio

other = "other, all CPUs" in medians(sizes[0])[0]
head = f"{'stations':>8}{'targets':>8}{'1 CPU ms':>10}{'all ms':>9}{'1 CPU/all':>11}"
if other:
    head += f"{'other 1 ms':>12}{'other all':>11}{'other/all':>11}"
print(head)
for n in sizes:
    med, ratio = medians(n)
    one, all_ = med["1 CPU"] * 1e3, med["all CPUs"] * 1e3
    line = f"{n:>8}{max(20, n * 5000 // 750):>8}{one:>10.2f}{all_:>9.2f}{ratio:>10.2f}x"
    if other:
        o1, o = med["other, 1 CPU"] * 1e3, med["other, all CPUs"] * 1e3
        line += f"{o1:>12.2f}{o:>11.2f}{o / all_:>10.2f}x"
    print(line)
PY
