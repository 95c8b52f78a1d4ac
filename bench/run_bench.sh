#!/bin/sh
# Whole-run timing and peak memory of a maximum-size run (750 stations, 5000 targets).
set -eu
bin=${1:-build-release/tool/tolvane}
data=$(mktemp -d)
sh "$(dirname "$0")/make_data.sh" "$data"
run="$bin $data/stations.txt $data/targets.txt $data/kriged.csv"
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 1 --runs 10 --output=null "$run"
else
  for k in 1 2 3; do /usr/bin/time -f "elapsed %e s" $run >/dev/null; done
fi
/usr/bin/time -f "peak resident memory %M KiB" $run >/dev/null
rm -rf "$data"
