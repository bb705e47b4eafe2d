#!/usr/bin/env bash
# Draws speed against compression ratio, compressing and restoring, for
# zubo and each peer, from the table that bench/compare.sh writes:
#
#   bench/compare.sh -t /tmp/speed.tsv table && bench/chart.sh /tmp/speed.tsv docs/speed.svg
#
# Needs gnuplot (Debian: apt-get install gnuplot-nox).  Down and to the
# right is better: smaller files, made and read faster.
set -euo pipefail
tsv=${1:?usage: bench/chart.sh TABLE.tsv [OUT.svg]}
out=${2:-docs/speed.svg}
title=${3:-"whole process, file to file, $(nproc) cores, $(date -u +%Y-%m-%d)"}
gnuplot <<GP
set terminal svg size 960,420 dynamic font "sans,12" background rgb "white"
set output "$out"
set datafile separator "\t"
set key off
set grid lc rgb "#dddddd"
set logscale x 2
set ylabel "compressed size / original size"
set multiplot layout 1,2 title "$title"
do for [col in "3 4"] {
  c = col + 0
  set title (c == 3 ? "compressing" : "restoring")
  set xlabel "MB/s (log scale)"
  plot "$tsv" skip 1 using c:2:(strcol(1) eq "zubo" ? 0xd62728 : 0x1f77b4) \
         with points pt 7 ps 1.2 lc rgb variable, \
       "" skip 1 using c:2:1 with labels offset char 0,0.9 font "sans,10"
}
unset multiplot
GP
echo "wrote $out"
