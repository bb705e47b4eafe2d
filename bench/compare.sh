#!/usr/bin/env bash
# Compares zubo with the usual general-purpose compressors on one file:
# compression ratio and throughput in both directions, whole process, file
# to file, median of several runs.  Prints a Markdown table.
#
#   bench/compare.sh [FILE] [RUNS]
#
# FILE defaults to the concatenation of dickens, xml, ooffice and mr from the
# shared corpus (31.6 MB).  Peers that are not installed are skipped; on
# Debian: apt-get install gzip zstd lz4 libdeflate-tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zubo=${ZUBO:-$root/build/release/zubo}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ $# -ge 1 ]]; then
  input=$1
else
  input=$work/mix
  cat "$root"/../shared/corpus/{dickens,xml,ooffice,mr} > "$input"
fi
[[ -x $zubo ]] || { echo "no zubo at $zubo: build it first (cmake --workflow --preset build)" >&2; exit 1; }
size=$(stat -c %s "$input")

# Median wall time, in seconds, of a shell command run $runs times after one warm-up.
median() {
  local cmd=$1 t0 t1 times=()
  sh -c "$cmd" >/dev/null 2>&1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    sh -c "$cmd" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($((t1 - t0)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.4f", a[int((NR+1)/2)]/1e9}'
}

row() {  # name, compress command, decompress command, compressed file
  local name=$1 ce=$2 cd=$3 packed=$4 te td csize
  te=$(median "$ce")
  csize=$(stat -c %s "$packed")
  td=$(median "$cd")
  cmp -s "$input" "$work/restored" || { echo "$name did not restore the file" >&2; exit 1; }
  awk -v n="$name" -v s="$size" -v c="$csize" -v te="$te" -v td="$td" 'BEGIN {
    printf "| %s | %.3f | %.1f | %.1f |\n", n, c / s, s / te / 1e6, s / td / 1e6 }'
}

echo "Input: $(basename "$input"), $size bytes; median of $runs runs, wall time, file to file."
echo
echo "| program | ratio | compress MB/s | decompress MB/s |"
echo "|---|---|---|---|"
row "zubo" "'$zubo' e '$input' '$work/z'" "'$zubo' d '$work/z' '$work/restored'" "$work/z"
if command -v gzip >/dev/null; then
  for l in 1 6; do
    row "gzip -$l" "gzip -$l -c '$input' > '$work/g'" "gzip -d -c '$work/g' > '$work/restored'" "$work/g"
  done
fi
if command -v libdeflate-gzip >/dev/null; then
  row "libdeflate-gzip -6" "libdeflate-gzip -6 -c '$input' > '$work/l'" \
    "libdeflate-gzip -d -c '$work/l' > '$work/restored'" "$work/l"
fi
if command -v zstd >/dev/null; then
  for l in 1 3; do
    row "zstd -$l" "zstd -q -$l -c '$input' > '$work/s'" "zstd -q -d -c '$work/s' > '$work/restored'" "$work/s"
  done
fi
if command -v lz4 >/dev/null; then
  row "lz4" "lz4 -q -c '$input' > '$work/4'" "lz4 -q -d -c '$work/4' > '$work/restored'" "$work/4"
fi
