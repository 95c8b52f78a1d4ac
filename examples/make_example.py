#!/usr/bin/env python3
"""Writes the bundled examples.

stations.txt and targets.txt: the section centroids of two townships side by
side, T7N R13W and T7N R12W, around the drift origin, numbered as the survey
numbers them (section 1 in the north-east corner of a township, running west
to 6, then 7 under 6 running east to 12, and so on to 36 in the south-east
corner); three sections at each corner of the pair lie outside the model
area. The targets are quarter-section centroids, and a few are section
centroids that copy their station.

defect/stations.txt and defect/targets.txt: the same, with one slip planted
in the station file (see defect/README.md)."""
import math
import os
import random

random.seed(20261220)
x0, y0 = 595870.0, 1568450.0
mile = 5280.0

# Sections outside the model area, by range.
outside = {13: {5, 6, 7, 30, 31, 32}, 12: {1, 2, 12, 25, 35, 36}}


def section(row, col):
    """The section number at a row (0 north) and column (0 west) of a township."""
    along = 5 - col if row % 2 == 0 else col
    return row * 6 + along + 1


stations = []
for rng, west in ((12, 6), (13, 0)):  # in the order of their labels
    found = []
    for row in range(6):
        for col in range(6):
            sec = section(row, col)
            if sec in outside[rng]:
                continue
            # Centroids of a survey: a mile apart, off by up to 150 ft.
            x = x0 + (west + col - 5.5) * mile + random.uniform(-150, 150)
            y = y0 + (2.5 - row) * mile + random.uniform(-150, 150)
            found.append((sec, x, y))
    for sec, x, y in sorted(found):
        dx, dy = x - x0, y - y0
        rsp = (85.0 + 0.0021 * dx - 0.0013 * dy
               + 60.0 * math.exp(-(dx * dx + (dy - 4000) ** 2) / (2 * 9000.0 ** 2)))
        if (rng, sec) in {(12, 16), (13, 22)}:
            rsp = 0.0  # sections without pumping
        stations.append((x, y, round(rsp, 4), f"07N{rng:02d}W{sec:02d}"))

# The quarters of the first 50 sections; every 23rd target is its section's
# centroid instead, copied from the station with its label.
quarters = [("NE", 1, 1), ("NW", -1, 1), ("SW", -1, -1), ("SE", 1, -1)]
targets = []
for k, (x, y, rsp, trs) in enumerate(stations[:50], start=1):
    for q, sx, sy in quarters:
        if (len(targets) + 1) % 23 == 0:
            targets.append((x, y, k, trs))
        else:
            targets.append((x + sx * mile / 4, y + sy * mile / 4, 0, trs[3:] + q))


def write(folder, stations):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "stations.txt"), "w", newline="") as f:
        f.write("x_ft, y_ft, response_afy, TRS\n")
        for x, y, rsp, trs in stations:
            f.write(f"{x:.1f}, {y:.1f}, {rsp}, {trs}\n")
    with open(os.path.join(folder, "targets.txt"), "w", newline="") as f:
        f.write("x_ft y_ft istn label -- quarter-section centroids\n")
        for x, y, istn, label in targets:
            f.write(f"{x:.1f} {y:.1f} {istn} {label}\n")


write(".", stations)

# The defect: one digit of the y of 07N12W27 slipped (1565639.7 for
# 1560639.7), which puts the station 5000 ft north of its section, in
# section 22, beside that section's own station.
slipped = list(stations)
i = next(i for i, s in enumerate(stations) if s[3] == "07N12W27")
x, y, rsp, trs = slipped[i]
slipped[i] = (x, y + 5000.0, rsp, trs)
write("defect", slipped)
