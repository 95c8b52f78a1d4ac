#!/bin/sh
# Timings of the factor programs at the largest case (750 stations, 5000
# targets), side by side in one hyperfine run: tolvane, tolvane-factors and
# tolvane-apply of one set on one CPU; --sets with 1000 sets on all CPUs
# against 1000 runs of tolvane on one CPU (timed as 20 runs, times 50); the
# peak memory of --sets and of tolvane-factors; NumPy's W @ Z on one thread
# when it is there.
#
#   sh bench/factors_bench.sh <release build folder>
set -eu
build=${1:-build-release}
here=$(dirname "$0")
. "$here/largest.sh"
tolvane=$build/tool/tolvane fac=$build/factors/tolvane-factors app=$build/factors/tolvane-apply
command -v hyperfine >/dev/null 2>&1 || { echo "hyperfine is missing (Debian package hyperfine)"; exit 1; }
"$fac" "$s" "$t" "$data/f.bin" >/dev/null
# 1000 sets: the stations' responses scaled and shifted, %.17g.
awk -v k=1000 'NR == 1 { printf "TRS"; for (j = 0; j < k; j++) printf " s%d", j; print ""; next }
  { split($0, f, ", "); printf "%s", f[4]
    for (j = 0; j < k; j++) printf " %.17g", f[3] * (1 + j / 1000) + j; print "" }' "$s" >"$data/table.txt"
mkdir -p "$data/out"
one="taskset -c 0"
hyperfine -N --warmup 2 --runs 10 --export-json "$data/one.json" \
  -n "tolvane, 1 CPU" "$one $tolvane $s $t $data/o1.csv" \
  -n "tolvane-apply 1 set, 1 CPU" "$one $app $data/f.bin $s $data/o2.csv" >/dev/null
# tolvane-factors replacing its factor file, as a rerun does, and making a
# new one: replacing frees the old file's blocks in the rename, which on a
# file system mounted with online discard waits for the disk. In paired
# rounds beside tolvane, three runs of each a round, so that a busy moment of
# a shared machine slows a whole round; judged by the median of the rounds'
# ratios.
"$fac" "$s" "$t" "$data/f2.bin" >/dev/null
r=1
while [ "$r" -le 15 ]; do
  hyperfine -N --warmup 1 --runs 3 --export-json "$data/all$r.json" \
    --prepare "true" --prepare "true" --prepare "rm -f $data/f4.bin" \
    -n "tolvane, all CPUs" "$tolvane $s $t $data/o1.csv" \
    -n "tolvane-factors, all CPUs" "$fac $s $t $data/f2.bin" \
    -n "tolvane-factors, new file" "$fac $s $t $data/f4.bin" >/dev/null
  r=$((r + 1))
done
cmp -s "$data/o1.csv" "$data/o2.csv" || { echo "apply's file differs from tolvane's"; exit 1; }
hyperfine -N --warmup 1 --runs 5 --export-json "$data/sets.json" \
  -n "sets: 1000, all CPUs" "$app --sets $data/f.bin $data/table.txt $data/out" >/dev/null
hyperfine --warmup 1 --runs 3 --export-json "$data/many.json" \
  -n "20 tolvane runs, 1 CPU" "for i in \$(seq 20); do $one $tolvane $s $t $data/o3.csv >/dev/null; done" >/dev/null
mem=$(/usr/bin/time -f %M "$app" --sets "$data/f.bin" "$data/table.txt" "$data/out" 2>&1 >/dev/null | tail -1)
fmem=$(/usr/bin/time -f %M "$fac" "$s" "$t" "$data/f3.bin" 2>&1 >/dev/null | tail -1)
size=$(stat -c %s "$data/f.bin")
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here"
python3 - "$data/one.json" "$data/sets.json" "$data/many.json" "$mem" "$size" "$fmem" "$data" <<'PY'
import json, statistics, sys
one = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
rounds = [{r["command"]: r["median"] for r in json.load(open(f"{sys.argv[7]}/all{k}.json"))["results"]}
          for k in range(1, 16)]
for name in rounds[0]:
    one[name] = statistics.median(r[name] for r in rounds)
def ratio(name):
    return statistics.median(r[name] / r["tolvane, all CPUs"] for r in rounds)
sets = json.load(open(sys.argv[2]))["results"][0]["median"]
many = json.load(open(sys.argv[3]))["results"][0]["median"] * 50
mem, size = int(sys.argv[4]) * 1024, int(sys.argv[5])
t1, ta = one["tolvane, 1 CPU"], one["tolvane, all CPUs"]
for k, v in one.items():
    print(f"{k:<28}{v * 1e3:>9.1f} ms")
print(f"tolvane-factors / tolvane (all CPUs, median of 15 paired rounds): "
      f"{ratio('tolvane-factors, all CPUs'):.2f}x (goal <= 1.2); "
      f"making a new file: {ratio('tolvane-factors, new file'):.2f}x")
print(f"tolvane-apply 1 set / tolvane (1 CPU): {one['tolvane-apply 1 set, 1 CPU'] / t1:.2f}x (goal <= 0.3)")
print(f"--sets 1000: {sets:.3f} s; 1000 tolvane runs on 1 CPU: {many:.1f} s; {many / sets:.0f}x faster (goal >= 100)")
print(f"peak RSS of --sets: {mem / 2**20:.1f} MiB; factor file {size / 2**20:.1f} MiB; "
      f"excess {(mem - size) / 2**20:.1f} MiB (goal <= 64)")
print(f"peak RSS of tolvane-factors: {int(sys.argv[6]) / 1024:.1f} MiB")
PY
py=/usr/bin/python3
if "$py" -c 'import numpy' 2>/dev/null; then
  env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$py" "$here/apply_numpy.py" "$data/f.bin" 1000
else
  echo "NumPy is missing (Debian package python3-numpy): W @ Z skipped"
fi
