#!/usr/bin/env bash
# Whole-process comparisons of zubo with the usual general-purpose
# compressors, file to file, on this machine.
#
#   bench/compare.sh [-n PAIRS] [-t TSV] [-d e|d] [-b BASELINE] [CASE ...]
#
# Cases (all when none is named):
#   mix      dickens + xml + ooffice + mr (31.6 MB): zubo against zstd -3,
#            restoring into a file and into a pipe
#   mix2     the Canterbury large files and the other texts (bible.txt,
#            world192.txt, kennedy.xls, ptt5, plrabn12.txt, lcet10.txt,
#            alice29.txt, asyoulik.txt; 9.0 MB): the same comparisons
#   zeros, random, ab, block3968, block3969
#            16 MiB built to be hard: zubo against gzip -6 / gzip -d
#   small    the first 1,000 bytes of alice29.txt: zubo against gzip
#   stream   restoring the mix and mix2 through zubo's streams against the
#            whole-file call on one thread, CPU time of the restore alone:
#            the C stream fed and drained in 64 KiB pieces
#            (build/release/bench/stream_restore), and Python's
#            zubo.open(..., 'rb') read in 1 MiB pieces (the module in
#            build/release/python); above 1, the stream costs more
#   zb       zb -d and zb -dc on the mix, each from a file and from a pipe:
#            against zstd's same commands, or with ZB_BASE=PATH against
#            another build of zb (say the one before a change), side by side
#            (not among the cases run by default)
#   memory   256 MiB of random bytes: zubo's peak resident memory
#            compressing, restoring into a file and into a pipe, and the
#            scratch file's largest size (not among the cases run by default)
#   table    every peer on the mix: ratio and MB/s each way (the README's
#            table); with -t, also written as tab-separated values for
#            bench/chart.sh
#   cpu      the work of one core: the CPU time (perf's task-clock) of
#            zubo on one thread (zb -T1) against zstd -3 compressing the
#            mix and dickens, and against libdeflate-gunzip restoring them
#            (its input made by libdeflate-gzip -6), into a file and into
#            a pipe; outputs go to memory (/dev/shm) where it is there, so
#            that no disk is timed (not among the cases run by default)
#
# -d e compares only compressing, -d d only restoring (both by default).
# -b BASELINE compares zubo with another build of it (the path of its zubo
# program, say one built from an older commit) instead of the peers, with
# the same commands: the ratio is then the baseline's time over this
# build's.
#
# Each comparison runs the two commands in turn, A B A B ..., PAIRS times
# (5 by default) after one warm-up each, and reports both medians and the
# median of the pairs' speed ratios (the peer's time over zubo's: above 1,
# zubo is faster); the cpu case reports the ratio the other way round,
# zubo's CPU time over the peer's (below 1, zubo does less work).  Ratios of neighbouring runs stay meaningful on a busy
# machine, where absolute times drift.  Peers that are not installed are
# skipped; on Debian: apt-get install gzip zstd lz4 libdeflate-tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zubo=${ZUBO:-$root/build/release/zubo}
zb=${ZB:-$root/build/release/zb}
shared=${ZUBO_SHARED:-$root/../shared}
pairs=5
tsv=
direction=ed
baseline=
while getopts "n:t:d:b:" opt; do
  case $opt in
    n) pairs=$OPTARG ;;
    t) tsv=$OPTARG ;;
    d) direction=$OPTARG ;;
    b) baseline=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed 's/^# \{0,1\}//;/^set -e/d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cases=("$@")
((${#cases[@]})) || cases=(mix mix2 zeros random ab block3968 block3969 small stream table)
[[ -x $zubo ]] || { echo "no zubo at $zubo: build it first (cmake --workflow --preset build)" >&2; exit 1; }
work=$(mktemp -d)
mem=$work
trap 'rm -rf "$work" "$mem"' EXIT
have() { command -v "$1" >/dev/null; }

# ---- inputs ----------------------------------------------------------------
# Bytes from a fixed xorshift generator: the same file on every machine.
random_file() {  # size seed [block]: a random block of `block` bytes repeated to `size`
  python3 - "$@" <<'EOF'
import sys
size, seed = int(sys.argv[1]), int(sys.argv[2])
block = int(sys.argv[3]) if len(sys.argv) > 3 else size
x, unit = seed, bytearray(block)
for i in range(block):
    x ^= (x << 13) & 0xFFFFFFFF; x ^= x >> 17; x ^= (x << 5) & 0xFFFFFFFF
    unit[i] = x >> 24
sys.stdout.buffer.write((bytes(unit) * (size // block + 1))[:size])
EOF
}

make_input() {  # case -> path of its input
  local f=$work/$1
  [[ -e $f ]] && { echo "$f"; return; }
  local c=$shared/corpus mib=$((16 << 20))
  case $1 in
    mix | table | stream) cat "$c"/{dickens,xml,ooffice,mr} > "$f" ;;
    mix2) cat "$c"/{bible.txt,world192.txt,kennedy.xls,ptt5,plrabn12.txt,lcet10.txt,alice29.txt,asyoulik.txt} > "$f" ;;
    zeros) head -c $mib /dev/zero > "$f" ;;
    random) random_file $mib 1 > "$f" ;;
    ab) yes ab | tr -d '\n' | head -c $mib > "$f" ;;
    block3968) random_file $mib 7 3968 > "$f" ;;
    block3969) random_file $mib 7 3969 > "$f" ;;
    small) head -c 1000 "$c/alice29.txt" > "$f" ;;
    memory) python3 -c 'import random, sys
r = random.Random(3)
for _ in range(16): sys.stdout.buffer.write(r.randbytes(16 << 20))' > "$f" ;;
    *) echo "unknown case: $1" >&2; exit 2 ;;
  esac
  echo "$f"
}

# ---- timing ----------------------------------------------------------------
# Wall nanoseconds of one run of a command line, output discarded.  It is
# run by this shell itself, which forks only the processes the line names,
# so no extra shell's start-up is counted.  zubo's exit status is its count,
# so statuses are not looked at; the outputs are checked instead.
run_ns() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  eval "$1" >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME/./}
  echo $(((t1 - t0) * 1000))
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Runs A and B in turn, timed by TIMER (run_ns: wall; cpu_ns: CPU); prints
# "median_a_ns median_b_ns median_ratio" where the ratio of a pair is B's
# time over A's.
pair() {
  local timer=$1 a=$2 b=$3 i ta tb as=() bs=() rs=()
  "$timer" "$a" >/dev/null
  "$timer" "$b" >/dev/null
  for ((i = 0; i < pairs; i++)); do
    ta=$("$timer" "$a")
    tb=$("$timer" "$b")
    [[ -n $ta && -n $tb ]] || exit 1
    as+=("$ta") bs+=("$tb") rs+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN {print b / a}')")
  done
  echo "$(printf '%s\n' "${as[@]}" | median) $(printf '%s\n' "${bs[@]}" | median) $(printf '%s\n' "${rs[@]}" | median)"
}

compare_row() {  # case, what, zubo command, peer name, peer command, bytes
  local r
  r=($(pair run_ns "$3" "$5"))
  ((${#r[@]} == 3)) || exit 1
  awk -v c="$1" -v w="$2" -v p="$4" -v a="${r[0]}" -v b="${r[1]}" -v x="${r[2]}" -v n="$6" 'BEGIN {
    printf "| %s | %s | %.1f ms (%.1f MB/s) | %s | %.1f ms (%.1f MB/s) | %.2f× |\n",
      c, w, a / 1e6, n / a * 1e3, p, b / 1e6, n / b * 1e3, x }'
}

# CPU nanoseconds (task-clock: every thread of the process, user and
# system) of one run of a command line whose first word is the program to
# count; the rest of the line (redirections, a pipe into cat) is this
# shell's and is not counted.
cpu_ns() {
  eval "perf stat -x, -e task-clock -o '$work/perf' -- $1" >/dev/null 2>&1 || true
  awk -F, '$3 == "task-clock" {printf "%d\n", $1 * 1e6; found = 1}
    END {if (!found) print "perf stat counted nothing: is perf installed and allowed (kernel.perf_event_paranoid)?" > "/dev/stderr"}' "$work/perf"
}

cpu_row() {  # input, what, zubo command, peer name, peer command
  local r
  # The peer runs as A, so that the pair's ratio is zubo's CPU over the peer's.
  r=($(pair cpu_ns "$5" "$3"))
  ((${#r[@]} == 3)) || exit 1
  awk -v c="$1" -v w="$2" -v p="$4" -v a="${r[1]}" -v b="${r[0]}" -v x="${r[2]}" 'BEGIN {
    printf "| %s | %s | %.1f ms | %s | %.1f ms | %.2f× |\n", c, w, a / 1e6, p, b / 1e6, x }'
}

cpu() {
  local name in z gz c=$shared/corpus
  [[ -x $zb ]] || { echo "no zb at $zb: build it first" >&2; exit 1; }
  have perf || { echo "cpu: perf is not installed (Debian: linux-perf)" >&2; exit 1; }
  [[ $mem != "$work" ]] || mem=$(mktemp -d -p /dev/shm 2>/dev/null) || mem=$work
  echo
  echo "CPU time of one thread (task-clock), outputs in $( [[ $mem == /dev/shm/* ]] && echo memory || echo files);"
  echo "the ratio is zubo's CPU time over the peer's, the median of $pairs alternated pairs."
  echo
  echo "| input | what | zubo -T1 | peer | peer's CPU | CPU ratio |"
  echo "|---|---|---|---|---|---|"
  for name in mix dickens; do
    if [[ $name == mix ]]; then in=$(make_input mix); else in=$c/dickens; fi
    z=$mem/$name.zb gz=$mem/$name.gz
    "$zb" -T1 -c "$in" > "$z"
    cmp -s "$in" <("$zb" -T1 -d -c "$z") || { echo "zb did not restore $name" >&2; exit 1; }
    if [[ $direction == *e* ]] && have zstd; then
      cpu_row "$name" compress "'$zb' -T1 -c '$in' > '$mem/out'" "zstd -3" "zstd -q -3 -c '$in' > '$mem/out'"
    fi
    if [[ $direction == *d* ]] && have libdeflate-gzip; then
      libdeflate-gzip -6 -c "$in" > "$gz"
      cpu_row "$name" "restore to a file" "'$zb' -T1 -d -c '$z' > '$mem/out'" "libdeflate-gunzip" \
        "libdeflate-gunzip -c '$gz' > '$mem/out'"
      cpu_row "$name" "restore into a pipe" "'$zb' -T1 -d -c '$z' | cat" "libdeflate-gunzip, piped" \
        "libdeflate-gunzip -c '$gz' | cat"
    fi
    rm -f "$z" "$gz" "$mem/out"
  done
}

# ---- cases -----------------------------------------------------------------
against() {  # case, compress peer, its options, restore options
  local name=$1 peer=$2 copt=$3 dopt=$4 in size z=$work/$1.zb p=$work/$1.peer
  in=$(make_input "$name")
  size=$(stat -c %s "$in")
  "$zubo" e "$in" "$z" >/dev/null || true
  cmp -s "$in" <("$zubo" d "$z" /dev/stdout 2>/dev/null | head -c "$size") || { echo "zubo did not restore $name" >&2; exit 1; }
  $peer $copt -c "$in" > "$p"
  if [[ $direction == *e* ]]; then
    compare_row "$name" compress "'$zubo' e '$in' '$work/out.zb'" "$peer $copt" "$peer $copt -c '$in' > '$work/out'" "$size"
    cmp -s "$z" "$work/out.zb" || { echo "zubo e wrote other bytes the second time on $name" >&2; exit 1; }
  fi
  [[ $direction == *d* ]] || return 0
  compare_row "$name" "restore to a file" "'$zubo' d '$z' '$work/out'" "$peer $dopt" "$peer $dopt -c '$p' > '$work/out'" "$size"
  if [[ $name == mix* ]]; then
    compare_row "$name" "restore into a pipe" "'$zubo' d '$z' /dev/stdout | cat" "$peer $dopt -c, piped" \
      "$peer $dopt -c '$p' | cat" "$size"
  fi
}

# zb's restores, whose input may hold several streams: from a file, the
# library's call; from a pipe, the restoring stream.
zb_restores() {
  local in size z=$work/zb.zb p=$work/zb.zst base=${ZB_BASE:-} peer
  in=$(make_input mix)
  size=$(stat -c %s "$in")
  [[ -x $zb ]] || { echo "no zb at $zb: build it first" >&2; exit 1; }
  "$zb" -c "$in" > "$z"
  cmp -s "$in" <("$zb" -dc "$z") || { echo "zb did not restore the mix" >&2; exit 1; }
  if [[ -n $base ]]; then
    cmp -s "$in" <("$base" -dc "$z") || { echo "$base did not restore the mix" >&2; exit 1; }
    peer="zb at ZB_BASE"
  else
    have zstd || return 0
    zstd -q -3 -c "$in" > "$p"
    peer="zstd"
  fi
  # what, zb's command line (@ZB@ for zb, @IN@ for the compressed input), zstd's
  row() {
    local zb_line=$2 base_line=$2 zstd_line=$3
    zb_line=${zb_line//@ZB@/\'$zb\'}
    base_line=${base_line//@ZB@/\'$base\'}
    if [[ -n $base ]]; then
      compare_row mix "$1" "${zb_line//@IN@/\'$z\'}" "$peer" "${base_line//@IN@/\'$z\'}" "$size"
    else
      compare_row mix "$1" "${zb_line//@IN@/\'$z\'}" "$peer" "${zstd_line//@IN@/\'$p\'}" "$size"
    fi
  }
  row "zb -d, from a file" "@ZB@ -d -f -o '$work/out' @IN@" "zstd -q -d -f -o '$work/out' @IN@"
  row "zb -d, from a pipe" "cat @IN@ | @ZB@ -d -f -o '$work/out'" "cat @IN@ | zstd -q -d -f -o '$work/out'"
  row "zb -dc, from a file into a pipe" "@ZB@ -dc @IN@ | cat" "zstd -q -dc @IN@ | cat"
  row "zb -dc, from a pipe into a pipe" "cat @IN@ | @ZB@ -dc | cat" "cat @IN@ | zstd -q -dc | cat"
}

# The same commands with the baseline build of zubo as B.
against_baseline() {  # case
  local name=$1 in size z=$work/$1.zb
  in=$(make_input "$name")
  size=$(stat -c %s "$in")
  "$zubo" e "$in" "$z" >/dev/null || true
  cmp -s "$in" <("$baseline" d "$z" /dev/stdout 2>/dev/null | head -c "$size") || { echo "the baseline did not restore $name" >&2; exit 1; }
  if [[ $direction == *e* ]]; then
    compare_row "$name" compress "'$zubo' e '$in' '$work/out.zb'" baseline "'$baseline' e '$in' '$work/out.zb'" "$size"
  fi
  [[ $direction == *d* ]] || return 0
  compare_row "$name" "restore to a file" "'$zubo' d '$z' '$work/out'" baseline "'$baseline' d '$z' '$work/out'" "$size"
  cmp -s "$in" "$work/out" || { echo "zubo did not restore $name" >&2; exit 1; }
  compare_row "$name" "restore into a pipe" "'$zubo' d '$z' /dev/stdout | cat" baseline \
    "'$baseline' d '$z' /dev/stdout | cat" "$size"
}

table() {
  local in size row tsv_rows=()
  in=$(make_input table)
  size=$(stat -c %s "$in")
  echo
  echo "On the mix ($size bytes), each program alone: median of $pairs runs, file to file."
  echo
  echo "| program | ratio | compress MB/s | restore MB/s |"
  echo "|---|---|---|---|"
  one() {  # name, compress command, restore command, compressed file
    local te td csize
    te=$( (for ((i = 0; i <= pairs; i++)); do run_ns "$2"; done) | tail -n "$pairs" | median)
    csize=$(stat -c %s "$4")
    td=$( (for ((i = 0; i <= pairs; i++)); do run_ns "$3"; done) | tail -n "$pairs" | median)
    cmp -s "$in" "$work/restored" || { echo "$1 did not restore the file" >&2; exit 1; }
    row=$(awk -v s="$size" -v c="$csize" -v te="$te" -v td="$td" 'BEGIN {printf "%.3f\t%.1f\t%.1f", c / s, s / te * 1e3, s / td * 1e3}')
    echo "$row" | awk -v n="$1" -F'\t' '{printf "| %s | %s | %s | %s |\n", n, $1, $2, $3}'
    tsv_rows+=("$1	$row")
  }
  one zubo "'$zubo' e '$in' '$work/t.zb'" "'$zubo' d '$work/t.zb' '$work/restored'" "$work/t.zb"
  if have gzip; then
    for l in 1 6; do one "gzip -$l" "gzip -$l -c '$in' > '$work/t.gz'" "gzip -d -c '$work/t.gz' > '$work/restored'" "$work/t.gz"; done
  fi
  if have libdeflate-gzip; then
    for l in 1 6; do
      one "libdeflate -$l" "libdeflate-gzip -$l -c '$in' > '$work/t.ld'" "libdeflate-gzip -d -c '$work/t.ld' > '$work/restored'" "$work/t.ld"
    done
  fi
  if have zstd; then
    for l in 1 3; do one "zstd -$l" "zstd -q -$l -c '$in' > '$work/t.zst'" "zstd -q -d -c '$work/t.zst' > '$work/restored'" "$work/t.zst"; done
  fi
  if have lz4; then
    one "lz4" "lz4 -q -c '$in' > '$work/t.lz4'" "lz4 -q -d -c '$work/t.lz4' > '$work/restored'" "$work/t.lz4"
  fi
  if [[ -n $tsv ]]; then
    { printf 'program\tratio\tcompress_mbs\trestore_mbs\n'; printf '%s\n' "${tsv_rows[@]}"; } > "$tsv"
  fi
}

# The streams against the whole-file call: each program prints the CPU
# time of its restore alone, A B A B ..., and the pairs' ratios (the
# stream's over the file call's) give the median.
stream() {
  local bin=$root/build/release/bench/stream_restore module=$root/build/release/python name in z i a b
  [[ -x $bin ]] || { echo "no $bin: build it first (cmake --workflow --preset build)" >&2; exit 1; }
  echo
  echo "Restoring through the streams, CPU time of the restore alone (median of $pairs alternated pairs):"
  echo
  echo "| input | through | whole-file call, one thread | stream | stream / file |"
  echo "|---|---|---|---|---|"
  for name in mix mix2; do
    in=$(make_input "$name")
    z=$work/$name.stream.zb
    "$zubo" e "$in" "$z" >/dev/null || true
    row() {  # what, command A (the file call), command B (the stream)
      local as=() bs=() rs=()
      for ((i = 0; i <= pairs; i++)); do
        a=$(eval "$2") b=$(eval "$3")
        cmp -s "$in" "$work/out.file" && cmp -s "$in" "$work/out.stream" || { echo "$1 did not restore $name" >&2; exit 1; }
        ((i == 0)) && continue  # the warm-up
        as+=("$a") bs+=("$b") rs+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')")
      done
      awk -v n="$name" -v w="$1" -v a="$(printf '%s\n' "${as[@]}" | median)" -v b="$(printf '%s\n' "${bs[@]}" | median)" \
        -v r="$(printf '%s\n' "${rs[@]}" | median)" 'BEGIN {printf "| %s | %s | %.1f ms | %.1f ms | %.2f× |\n", n, w, a / 1e6, b / 1e6, r}'
    }
    row "C stream, 64 KiB pieces" "'$bin' file '$z' '$work/out.file'" "'$bin' stream '$z' '$work/out.stream'"
    if PYTHONPATH=$module python3 -c 'import zubo' 2>/dev/null; then
      row "zubo.open, 1 MiB reads" "PYTHONPATH='$module' python3 '$root/bench/stream_restore.py' file '$z' '$work/out.file'" \
        "PYTHONPATH='$module' python3 '$root/bench/stream_restore.py' open '$z' '$work/out.stream'"
    fi
  done
}

# Peak resident memory (/usr/bin/time's maximum resident set) and the
# scratch file's largest size, sampled every few milliseconds through the
# process's open files (the scratch file is unlinked when made).
memory() {
  local in size z=$work/memory.zb
  in=$(make_input memory)
  size=$(stat -c %s "$in")
  echo
  echo "Memory on $size random bytes:"
  echo
  echo "| what | peak resident MiB | largest scratch file MiB |"
  echo "|---|---|---|"
  measure() {  # what, then zubo's arguments; an output of - is a pipe
    local what=$1 pid largest=0 s f
    shift
    if [[ $3 == - ]]; then
      /usr/bin/time -f %M -o "$work/rss" "$zubo" "$1" "$2" /dev/stdout 2>/dev/null | cat >/dev/null &
    else
      /usr/bin/time -f %M -o "$work/rss" "$zubo" "$@" >/dev/null 2>&1 &
    fi
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      for f in $(pgrep -f -- "$zubo $1 $2" 2>/dev/null); do
        for s in /proc/"$f"/fd/*; do
          [[ $(readlink "$s" 2>/dev/null) == *"(deleted)" ]] || continue
          s=$(stat -L -c %s "$s" 2>/dev/null || echo 0)
          ((s > largest)) && largest=$s
        done
      done
      sleep 0.005
    done
    wait "$pid" || true
    awk -v w="$what" -v r="$(tail -n 1 "$work/rss")" -v l="$largest" 'BEGIN {printf "| %s | %.1f | %.1f |\n", w, r / 1024, l / 1048576}'
  }
  [[ $direction == *e* ]] && measure compress e "$in" "$z"
  [[ -e $z ]] || "$zubo" e "$in" "$z" >/dev/null || true
  if [[ $direction == *d* ]]; then
    measure "restore into a file" d "$z" "$work/out"
    measure "restore into a pipe" d "$z" -
  fi
  return 0
}

echo "zubo against its peers, whole process, file to file; $pairs alternated pairs after a warm-up,"
echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores."
header=0
for c in "${cases[@]}"; do
  if [[ $c == table || $c == memory || $c == stream || $c == cpu ]]; then
    $c
    header=0
    continue
  fi
  if ((header == 0)); then
    echo
    echo "| input | what | zubo | peer | peer's time | speed ratio |"
    echo "|---|---|---|---|---|---|"
    header=1
  fi
  if [[ -n $baseline ]]; then
    against_baseline "$c"
    continue
  fi
  case $c in
    mix | mix2) have zstd && against "$c" zstd "-q -3" "-q -d" ;;
    zb) zb_restores ;;
    *) make_input "$c" >/dev/null && have gzip && against "$c" gzip "-6" "-d" ;;
  esac
done
