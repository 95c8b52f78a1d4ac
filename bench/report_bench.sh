#!/bin/sh
# tolvane and tolvane-report side by side in one hyperfine run on the largest
# case (750 stations, 5000 targets), the report's surfaces included (it always
# draws them): the whole report should take at most 2 times tolvane's time on
# all CPUs. Prints both medians and the ratio against that goal.
#
#   sh bench/report_bench.sh <tolvane> <tolvane-report>
set -eu
tolvane=${1:-build-release/tool/tolvane}
report=${2:-build-release/report/tolvane-report}
. "$(dirname "$0")/largest.sh"
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine is missing (Debian package hyperfine)"; exit 1
fi
in="$s $t"
hyperfine -N --warmup 3 --runs 30 --export-json "$data/times.json" \
  -n tolvane "$tolvane $in $data/kriged.csv" \
  -n tolvane-report "$report $in $data/report" >/dev/null
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs here"
python3 - "$data/times.json" <<'PY'
import json, sys
tool, report = json.load(open(sys.argv[1]))["results"]
ratio = report["median"] / tool["median"]
print(f"tolvane        median {tool['median'] * 1e3:7.1f} ms")
print(f"tolvane-report median {report['median'] * 1e3:7.1f} ms")
print(f"ratio {ratio:.2f} (goal: at most 2.00){'' if ratio <= 2.0 else ': above the goal'}")
PY
