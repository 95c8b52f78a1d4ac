"""Timings of the Python module at the largest case (750 stations, 5000
targets), side by side with NumPy doing the same work; make bench runs it
through bench/python_bench.sh, once with one BLAS thread and once with all.

    python3 python_bench.py <grid file> <rsp file> <threads: 1 or 0 for all>

Prints one line per row: name, median seconds.
"""
import os
import sys
import time

import numpy as np

import tolvane

X0, Y0 = 595870.0, 1568450.0


def median_time(f, runs=7):
    f()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def numpy_krige(sx, sy, z, tx, ty):
    """The same universal kriging in NumPy: the system solved for every
    target at once (linalg.solve), then the weights applied (matmul)."""
    n = len(sx)
    nd = n + 3
    a = np.zeros((nd, nd))
    a[:n, :n] = np.hypot(sx[:, None] - sx[None, :], sy[:, None] - sy[None, :])
    a[n, :n] = a[:n, n] = 1.0
    a[n + 1, :n] = a[:n, n + 1] = sx - X0
    a[n + 2, :n] = a[:n, n + 2] = sy - Y0
    b = np.empty((nd, len(tx)))
    b[:n] = np.hypot(tx[None, :] - sx[:, None], ty[None, :] - sy[:, None])
    b[n] = 1.0
    b[n + 1] = tx - X0
    b[n + 2] = ty - Y0
    w = np.linalg.solve(a, b)
    return z @ w[:n]


def main(grid, targets, threads):
    tolvane.set_threads(int(threads))
    sx, sy, z, _, _ = tolvane.read_stations(grid)
    tx, ty, istn, _, _ = tolvane.read_targets(targets, len(sx))
    tx, ty = tx[istn == 0], ty[istn == 0]
    rows = [("tolvane.krige", median_time(lambda: tolvane.krige(sx, sy, z, tx, ty))),
            ("numpy solve+matmul", median_time(lambda: numpy_krige(sx, sy, z, tx, ty)))]
    est = tolvane.krige(sx, sy, z, tx, ty)
    diff = np.max(np.abs(numpy_krige(sx, sy, z, tx, ty) - est))
    f = tolvane.Factors(sx, sy, tx, ty)
    zs = np.random.default_rng(1).normal(size=(len(sx), 1000))
    w = np.ascontiguousarray(f.weights)
    rows.append(("Factors.apply 1000", median_time(lambda: f.apply(zs), runs=5)))
    rows.append(("numpy W @ Z 1000", median_time(lambda: w @ zs, runs=5)))
    exact = np.array_equal(f.apply(zs[:, :3]), np.column_stack([tolvane.krige(sx, sy, zs[:, c], tx, ty) for c in range(3)]))
    for name, t in rows:
        print(f"{name}\t{t:.4f}")
    print(f"# NumPy differs from tolvane by up to {diff:.2g}; apply bit-exact: {exact}; kernel {tolvane.kernel_path()}")


if __name__ == "__main__":
    main(*sys.argv[1:4])
