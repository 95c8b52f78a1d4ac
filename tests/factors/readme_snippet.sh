#!/bin/sh
# The README's NumPy snippet, run on the factors of the bundled example: it
# must print the response field of tolvane's first kriged row. Skipped (77)
# where NumPy is missing.
#   readme_snippet.sh <source tree> <tolvane> <tolvane-factors>
set -eu
src=$1 tolvane=$2 factors=$3
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -c 'import numpy' 2>/dev/null || { echo "NumPy is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/examples/stations.txt" "$src/examples/targets.txt" "$work/"
cd "$work"
"$factors" stations.txt targets.txt factors.bin >/dev/null
"$tolvane" stations.txt targets.txt kriged.csv >/dev/null
awk '/^## Many response sets/ { on = 1 } on && /^```python/ { code = 1; next }
  code && /^```/ { exit } code { print }' "$src/README.md" >snippet.py
test -s snippet.py
got=$("$py" snippet.py)
want=$(awk -F, 'NR > 1 && $7 + 0 == 0 { print $4; exit }' kriged.csv)
echo "snippet: '$got'  tolvane: '$want'"
[ "$got" = "$want" ]
