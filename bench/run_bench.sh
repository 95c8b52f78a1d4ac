#!/bin/sh
# Whole-run timings of the largest case (750 stations, 5000 targets), side by
# side in one hyperfine run: the reference kernels, the fast kernels on one
# core and on all, the avx2 and portable paths on one core, and NumPy on one
# thread; the machine's one-core arithmetic limit for the work; the peak
# memory. Prints a table of ratios.
#
#   sh bench/run_bench.sh <release build folder>
set -eu
build=${1:-build-release}
here=$(dirname "$0")
. "$here/largest.sh"
sh "$here/make_data.sh" "$data/small" 40 200
tolvane=$build/tool/tolvane with=$build/tests/support/tolvane-with

if ! command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine is missing (Debian package hyperfine)"; exit 1
fi
# Separate multiplies and adds of the work: the estimates (two per station
# and constraint row for each kriged target), the LU (2/3 nd^3) and the nd
# solves (4/3 nd^3).
kriged=$(awk 'NR > 1 && $3 == 0' "$t" | wc -l)
flops=$(awk -v m="$kriged" 'BEGIN { n = 750; nd = n + 3; printf "%.0f", 2 * m * n * nd + 2 * nd^3 }')
peak=$("$build/bench/peak" "$flops")
echo "$peak"

set -- -N --warmup 1 --runs 7 --export-json "$data/times.json" \
  -n reference "$with reference 1 $s $t $data/o1.csv" \
  -n "fast, 1 core" "taskset -c 0 $tolvane $s $t $data/o2.csv" \
  -n "fast, all cores" "$tolvane $s $t $data/o3.csv" \
  -n "avx2, 1 core" "taskset -c 0 $with avx2 1 $s $t $data/o6.csv" \
  -n "portable, 1 core" "taskset -c 0 $with portable 1 $s $t $data/o7.csv"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
if "$py" -c 'import numpy' 2>/dev/null; then
  blas=$(readlink -f /etc/alternatives/libblas.so.3-x86_64-linux-gnu 2>/dev/null || echo unknown)
  echo "NumPy's BLAS: $blas (Debian's libopenblas0-pthread gives OpenBLAS)"
  set -- "$@" -n "numpy, 1 thread" \
    "env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 $py $here/krige_numpy.py $s $t $data/o4.txt"
else
  echo "NumPy is missing (Debian package python3-numpy): its row is skipped"
fi
hyperfine "$@" >/dev/null
# A small run must not pay for threads it does not need. Its targets lie
# beyond its 40 stations, which tolvane warns of with status 3 (-i).
ss=$data/small/stations.txt st=$data/small/targets.txt
hyperfine -N -i --warmup 5 --runs 60 --export-json "$data/small.json" \
  -n "small, reference" "$with reference 1 $ss $st $data/s1.csv" \
  -n "small, fast" "$tolvane $ss $st $data/s2.csv" >/dev/null
cmp -s "$data/s1.csv" "$data/s2.csv" || { echo "the small runs' files differ"; exit 1; }

for o in o2 o3 o6 o7; do
  cmp -s "$data/o1.csv" "$data/$o.csv" || { echo "the runs' kriged response files differ ($o)"; exit 1; }
done
mem=$(/usr/bin/time -f %M "$tolvane" "$s" "$t" "$data/o5.csv" 2>&1 >/dev/null | tail -1)
limit=$(echo "$peak" | awk '/^limit/ { print $2 }')
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here"
python3 - "$data/times.json" "$limit" "$mem" "$data/small.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
small = json.load(open(sys.argv[4]))["results"]
limit, mem = float(sys.argv[2]), int(sys.argv[3])
ref = res[0]["median"]
print(f"{'run':<18}{'median s':>10}{'vs reference':>14}{'vs limit':>10}")
for r in res:
    m = r["median"]
    print(f"{r['command']:<18}{m:>10.3f}{ref / m:>13.1f}x{m / limit:>9.2f}x")
print(f"{'one-core limit':<18}{limit:>10.3f}{ref / limit:>13.1f}x{1.0:>9.2f}x")
times = {r["command"]: r["median"] for r in res}
print(f"portable / avx2 path, 1 core each: {times['portable, 1 core'] / times['avx2, 1 core']:.2f}x")
print(f"peak resident memory of tolvane: {mem / 1024:.1f} MiB")
print(f"40 stations, 200 targets: reference {small[0]['median'] * 1e3:.2f} ms, "
      f"fast {small[1]['median'] * 1e3:.2f} ms ({small[0]['median'] / small[1]['median']:.2f}x)")
PY
# Every size from 3 to 750 stations: one CPU against all, side by side.
sh "$here/ladder.sh" "$build"
