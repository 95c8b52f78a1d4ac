#!/bin/sh
# Installs the package from a copy of the source tree with pip, as a user
# would on a machine with Debian's build packages (no index is reached),
# into a fresh virtual environment, and kriges the bundled example with it.
#   pip_test.sh <source tree> <scratch dir> <python>
set -eu
src=$1 work=$2 py=$3
rm -rf "$work"
mkdir -p "$work/tree"
(cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$work/tree")
# The system's pip and NumPy serve the environment.
"$py" -m venv --without-pip --system-site-packages "$work/env"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-5} \
  "$work/env/bin/python3" -m pip install --no-build-isolation --no-index "$work/tree" \
  >"$work/pip.log" 2>&1 || { tail -n 40 "$work/pip.log"; exit 1; }
cd "$src/examples"
"$work/env/bin/python3" -c '
import os, sys, tolvane
assert tolvane.__file__.startswith(sys.argv[1]), tolvane.__file__
sx, sy, z, _, _ = tolvane.read_stations("stations.txt")
tx, ty, istn, _, _ = tolvane.read_targets("targets.txt", len(sx))
f = tolvane.Factors(sx, sy, tx, ty)
assert (f.apply(z) == tolvane.krige(sx, sy, z, tx, ty)).all()
print("pip-installed", tolvane.__version__, "from", os.path.dirname(tolvane.__file__))
' "$work/env"
