#!/bin/sh
# tolvane and tolvane-report side by side on the largest case (750 stations,
# 5000 targets), the report's surfaces included (it always draws them): the
# whole report should take at most 2 times tolvane's time on all CPUs.
#
# In paired rounds: every round runs tolvane and the report three times each,
# one after the other, so that a busy moment of a shared machine slows a
# whole round rather than one program. Prints both medians, the median of
# the rounds' ratios (what the goal is judged by) and their range.
#
#   sh bench/report_bench.sh <tolvane> <tolvane-report> [rounds]
set -eu
tolvane=${1:-build-release/tool/tolvane}
report=${2:-build-release/report/tolvane-report}
rounds=${3:-15}
. "$(dirname "$0")/largest.sh"
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine is missing (Debian package hyperfine)"; exit 1
fi
in="$s $t"
"$report" $in "$data/report" >/dev/null
r=1
while [ "$r" -le "$rounds" ]; do
  hyperfine -N --warmup 1 --runs 3 --export-json "$data/round$r.json" \
    -n tolvane "$tolvane $in $data/kriged.csv" \
    -n tolvane-report "$report $in $data/report" >/dev/null
  r=$((r + 1))
done
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here;" \
  "$rounds paired rounds"
python3 - "$data" "$rounds" <<'PY'
import json, statistics, sys
data, rounds = sys.argv[1], int(sys.argv[2])
tool, report, ratio = [], [], []
for r in range(1, rounds + 1):
    t, p = json.load(open(f"{data}/round{r}.json"))["results"]
    tool.append(t["median"])
    report.append(p["median"])
    ratio.append(p["median"] / t["median"])
median = statistics.median(ratio)
print(f"tolvane        median {statistics.median(tool) * 1e3:7.1f} ms")
print(f"tolvane-report median {statistics.median(report) * 1e3:7.1f} ms")
print(f"rounds' ratios {min(ratio):.2f} to {max(ratio):.2f}")
print(f"ratio {median:.2f} (goal: at most 2.00){'' if median <= 2.0 else ': above the goal'}")
PY
