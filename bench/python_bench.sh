#!/bin/sh
# The Python module at the largest case (750 stations, 5000 targets), side
# by side: tolvane.krige against the tool's whole run on all CPUs and against
# NumPy's linalg.solve + matmul, on one thread and on all; Factors.apply of
# 1000 columns against NumPy's W @ Z on the same weights.
#
#   sh bench/python_bench.sh <build folder with -DTOLVANE_PYTHON=ON>
set -eu
build=${1:-build-release}
here=$(dirname "$0")
. "$here/largest.sh"
py=/usr/bin/python3
blas=$(readlink -f /etc/alternatives/libblas.so.3-x86_64-linux-gnu 2>/dev/null || echo unknown)
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs; NumPy's BLAS: $blas"
hyperfine -N --warmup 1 --runs 9 --export-json "$data/tool.json" \
  -n "tool, all cores" "$build/tool/tolvane $s $t $data/o.csv" >/dev/null
tool=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$data/tool.json")
export PYTHONPATH="$build/python"
OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 taskset -c 0 "$py" "$here/python_bench.py" "$s" "$t" 1 >"$data/one"
"$py" "$here/python_bench.py" "$s" "$t" 0 >"$data/all"
"$py" - "$data/one" "$data/all" "$tool" <<'PY'
import sys
def rows(p):
    out, notes = {}, []
    for line in open(p):
        if line.startswith("#"):
            notes.append(line.strip())
        else:
            k, v = line.rsplit("\t", 1)
            out[k] = float(v)
    return out, notes
one, n1 = rows(sys.argv[1])
alls, n2 = rows(sys.argv[2])
tool = float(sys.argv[3])
print(f"{'':<22}{'1 thread s':>12}{'all s':>10}")
for k in one:
    print(f"{k:<22}{one[k]:>12.4f}{alls[k]:>10.4f}")
print(f"{'tool whole run':<22}{'':>12}{tool:>10.4f}")
print(f"tolvane.krige / tool's whole run (all): {alls['tolvane.krige'] / tool:.2f}x (goal <= 1.1)")
for name, d in (("1 thread", one), ("all", alls)):
    print(f"NumPy solve+matmul / tolvane.krige, {name}: {d['numpy solve+matmul'] / d['tolvane.krige']:.2f}x (goal > 1)")
print(f"Factors.apply / W @ Z, 1 thread: {one['Factors.apply 1000'] / one['numpy W @ Z 1000']:.2f}x (goal <= 2)")
for n in n1 + n2:
    print(n)
PY
