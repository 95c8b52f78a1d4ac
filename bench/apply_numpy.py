"""W @ Z in NumPy on the weights of a factor file, for the comparison of
make bench (BLAS sums in its own order: not bit-exact).

    python3 apply_numpy.py <factor file> <sets>
"""
import re
import sys
import time

import numpy as np


def main(path, sets):
    head = open(path, "rb").read(4096).decode("latin-1")
    at, rows, cols = map(int, re.search(r"weights at (\d+), shape (\d+) (\d+)", head).groups())
    w = np.memmap(path, dtype="<f8", mode="r", offset=at, shape=(rows, cols))
    z = np.random.default_rng(1).uniform(0.0, 200.0, (cols, int(sets)))
    w = np.array(w)
    t = time.perf_counter()
    e = w @ z
    print(f"{time.perf_counter() - t:.4f} s for W @ Z, {e.shape}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
