#!/bin/sh
# Writes a run into the folder $1: $2 stations (750) on a jittered one-mile
# grid around the drift origin and $3 target points (5000).
set -eu
dir=$1
nstn=${2:-750}
ntgt=${3:-5000}
mkdir -p "$dir"
awk -v nstn="$nstn" -v ntgt="$ntgt" 'BEGIN {
  srand(7); x0 = 595870; y0 = 1568450; mile = 5280
  print "x_ft, y_ft, response_afy, TRS" > "'"$dir"'/stations.txt"
  n = 0
  for (r = 0; r < 30 && n < nstn; r++)
    for (c = 0; c < 25 && n < nstn; c++) {
      x = x0 + (c - 12) * mile + (rand() - 0.5) * 500
      y = y0 + (r - 15) * mile + (rand() - 0.5) * 500
      rsp = 80 + 0.002 * (x - x0) - 0.001 * (y - y0) + 40 * exp(-((x - x0)^2 + (y - y0)^2) / 4e9)
      printf "%.1f, %.1f, %.4f, %02dN%02dW%02d\n", x, y, rsp, r, c, (n % 36) + 1 > "'"$dir"'/stations.txt"
      n++
    }
  print "x_ft y_ft istn label" > "'"$dir"'/targets.txt"
  for (k = 1; k <= ntgt; k++) {
    x = x0 + (rand() - 0.5) * 25 * mile
    y = y0 + (rand() - 0.5) * 30 * mile
    istn = (k % 97 == 0) ? (k % nstn) + 1 : 0
    printf "%.1f %.1f %d T%07d\n", x, y, istn, k > "'"$dir"'/targets.txt"
  }
}'
