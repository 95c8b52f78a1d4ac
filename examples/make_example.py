#!/usr/bin/env python3
"""Writes the bundled example: section centroids on a jittered one-mile grid
around the drift origin, and quarter-section target points."""
import math
import random

random.seed(20261220)
x0, y0 = 595870.0, 1568450.0
mile = 5280.0

stations = []
for r in range(8):
    for c in range(8):
        if (r, c) in {(0, 0), (0, 7), (7, 0), (7, 7)}:
            continue  # the corners lie outside the model area
        x = x0 + (c - 3.5) * mile + random.uniform(-250, 250)
        y = y0 + (3.5 - r) * mile + random.uniform(-250, 250)
        dx, dy = x - x0, y - y0
        rsp = (85.0 + 0.0021 * dx - 0.0013 * dy
               + 60.0 * math.exp(-(dx * dx + (dy - 4000) ** 2) / (2 * 9000.0 ** 2)))
        if (r, c) in {(2, 5), (6, 1)}:
            rsp = 0.0  # sections without pumping
        township = 7 + r // 6
        rng = 12 + c // 6
        section = r * 6 + c % 6 + 1
        trs = f"{township:02d}N{rng:02d}W{section:02d}"
        stations.append((x, y, round(rsp, 4), trs))

with open("stations.txt", "w", newline="") as f:
    f.write("x_ft, y_ft, response_afy, TRS\n")
    for x, y, rsp, trs in stations:
        f.write(f"{x:.1f}, {y:.1f}, {rsp}, {trs}\n")

quarters = [("NE", 1, 1), ("NW", -1, 1), ("SW", -1, -1), ("SE", 1, -1)]
with open("targets.txt", "w", newline="") as f:
    f.write("x_ft y_ft istn label -- quarter-section centroids\n")
    n = 0
    for k, (x, y, rsp, trs) in enumerate(stations[:50], start=1):
        for q, sx, sy in quarters:
            n += 1
            istn = k if n % 23 == 0 else 0
            f.write(f"{x + sx * mile / 4:.1f} {y + sy * mile / 4:.1f} {istn} "
                    f"{trs[-2:]}{q}{trs[:3]}\n")
