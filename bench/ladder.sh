#!/bin/sh
# Whole runs by size, 3 to 750 stations with targets in proportion (5000 at
# 750), on one CPU (taskset -c 0, so one thread) and on every CPU, side by
# side in one hyperfine run per size: the default must never be the slower.
# Both go through taskset, so that both pay for its start. With a second
# tolvane (a build from before a change), its runs on one CPU and on every
# CPU stand beside them. Prints a table of medians and ratios.
#
#   sh bench/ladder.sh <release build folder> [other tolvane]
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
for n in 3 20 50 100 200 400 750; do
  m=$((n * 5000 / 750))
  [ "$m" -ge 20 ] || m=20
  d=$data/$n
  sh "$(dirname "$0")/make_data.sh" "$d" "$n" "$m"
  in="$d/stations.txt $d/targets.txt"
  runs=40
  [ "$n" -ge 400 ] && runs=20
  # Few stations give warnings (exit status 3); the files are compared below.
  set -- -N -i --warmup 3 --runs "$runs" --export-json "$d/times.json" \
    -n "1 CPU" "taskset -c 0 $tolvane $in $d/o1.csv" \
    -n "all CPUs" "taskset -c $all $tolvane $in $d/o2.csv"
  if [ -n "$other" ]; then
    set -- "$@" -n "other, 1 CPU" "taskset -c 0 $other $in $d/o3.csv" \
      -n "other, all CPUs" "taskset -c $all $other $in $d/o4.csv"
  fi
  hyperfine "$@" >/dev/null 2>&1
  cmp -s "$d/o1.csv" "$d/o2.csv" || { echo "$n stations: the runs' files differ"; exit 1; }
done
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here"
python3 - "$data" <<'PY'
import json, os, sys
data = sys.argv[1]
sizes = sorted(int(n) for n in os.listdir(data))
other = len(json.load(open(f"{data}/{sizes[0]}/times.json"))["results"]) > 2
head = f"{'stations':>8}{'targets':>8}{'1 CPU ms':>10}{'all ms':>9}{'1 CPU/all':>11}"
if other:
    head += f"{'other 1 ms':>12}{'other all':>11}{'other/all':>11}"
print(head)
for n in sizes:
    r = [x["median"] * 1e3 for x in json.load(open(f"{data}/{n}/times.json"))["results"]]
    line = f"{n:>8}{max(20, n * 5000 // 750):>8}{r[0]:>10.2f}{r[1]:>9.2f}{r[0] / r[1]:>10.2f}x"
    if other:
        line += f"{r[2]:>12.2f}{r[3]:>11.2f}{r[3] / r[1]:>10.2f}x"
    print(line)
PY
