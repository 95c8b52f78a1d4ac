#!/bin/sh
# tolvane and tolvane-report side by side on a maximum-size run (750 stations,
# 5000 targets): the report should take at most 1.5 times tolvane's time.
set -eu
tolvane=${1:-build-release/tool/tolvane}
report=${2:-build-release/report/tolvane-report}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
sh "$(dirname "$0")/make_data.sh" "$data"
in="$data/stations.txt $data/targets.txt"
hyperfine --warmup 2 --runs 20 --output=null \
  -n tolvane "$tolvane $in $data/kriged.csv" \
  -n tolvane-report "$report $in $data/report"
