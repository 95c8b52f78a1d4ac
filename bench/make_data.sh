#!/bin/sh
# Writes a maximum-size run into the folder $1: 750 stations on a jittered
# one-mile grid around the drift origin and 5000 target points.
set -eu
dir=$1
mkdir -p "$dir"
awk 'BEGIN {
  srand(7); x0 = 595870; y0 = 1568450; mile = 5280
  print "x_ft, y_ft, response_afy, TRS" > "'"$dir"'/stations.txt"
  n = 0
  for (r = 0; r < 30 && n < 750; r++)
    for (c = 0; c < 25 && n < 750; c++) {
      x = x0 + (c - 12) * mile + (rand() - 0.5) * 500
      y = y0 + (r - 15) * mile + (rand() - 0.5) * 500
      rsp = 80 + 0.002 * (x - x0) - 0.001 * (y - y0) + 40 * exp(-((x - x0)^2 + (y - y0)^2) / 4e9)
      printf "%.1f, %.1f, %.4f, %02dN%02dW%02d\n", x, y, rsp, r, c, (n % 36) + 1 > "'"$dir"'/stations.txt"
      n++
    }
  print "x_ft y_ft istn label" > "'"$dir"'/targets.txt"
  for (k = 1; k <= 5000; k++) {
    x = x0 + (rand() - 0.5) * 25 * mile
    y = y0 + (rand() - 0.5) * 30 * mile
    istn = (k % 97 == 0) ? (k % 750) + 1 : 0
    printf "%.1f %.1f %d T%07d\n", x, y, istn, k > "'"$dir"'/targets.txt"
  }
}'
