#!/bin/sh
# Runs tolvane on the bundled example and shows its report and the first rows.
set -u
bin=${1:-build-release/tool/tolvane}
here=$(dirname "$0")
mkdir -p out
"$bin" "$here/stations.txt" "$here/targets.txt" out/kriged.csv
status=$?
echo "exit status: $status"
echo "--- first rows of out/kriged.csv ---"
head -n 8 out/kriged.csv
exit $status
