"""The same universal kriging estimate in NumPy, for the speed comparison of
make bench (not bit-exact: BLAS sums in its own order).

    python3 krige_numpy.py <grid file> <rsp file> <kriged rsp file>

Reads the simple files that bench/make_data.sh writes: a header line, then
comma- or blank-separated items.
"""
import sys

import numpy as np

X0, Y0 = 595870.0, 1568450.0


def items(path, count):
    rows = []
    with open(path) as f:
        next(f)
        for line in f:
            parts = line.replace(",", " ").split()
            if len(parts) >= count:
                rows.append(parts[:count])
    return rows


def main(grid, targets, out):
    stations = items(grid, 4)
    x = np.array([float(r[0]) for r in stations])
    y = np.array([float(r[1]) for r in stations])
    rsp = np.array([float(r[2]) for r in stations])
    n = len(x)
    nd = n + 3
    a = np.zeros((nd, nd))
    a[:n, :n] = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :])
    a[n, :n] = a[:n, n] = 1.0
    a[n + 1, :n] = a[:n, n + 1] = x - X0
    a[n + 2, :n] = a[:n, n + 2] = y - Y0
    ainv = np.linalg.inv(a)

    rows = items(targets, 4)
    xp = np.array([float(r[0]) for r in rows])
    yp = np.array([float(r[1]) for r in rows])
    istn = np.array([int(r[2]) for r in rows])
    b = np.empty((nd, len(xp)))
    b[:n] = np.hypot(xp[None, :] - x[:, None], yp[None, :] - y[:, None])
    b[n] = 1.0
    b[n + 1] = xp - X0
    b[n + 2] = yp - Y0
    est = rsp @ (ainv[:, :n].T @ b)
    est = np.where(istn > 0, rsp[np.maximum(istn, 1) - 1], est)
    np.savetxt(out, est, fmt="%16.8f")


if __name__ == "__main__":
    main(*sys.argv[1:4])
