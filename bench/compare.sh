#!/usr/bin/env bash
# Whole-process figures: runs the built program on the bundled sample, on
# about 16 KiB and on the largest file that fits on tape (65,279 data bytes),
# under /usr/bin/time -v, and prints wall time and peak resident memory.
# Fails when a conversion fails or a peak reaches 8 MiB. The CAS files are
# written by pattern_cas, built with the benchmarks.
#
#   bench/compare.sh [path/to/tapetone [path/to/pattern_cas]]
#                    (default: build/tapetone, build/bench/pattern_cas)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/tapetone}")
make_cas=$(realpath "${2:-$root/build/bench/pattern_cas}")
runs=${RUNS:-5}
rss_limit_kib=$((8 * 1024))

for program in "$exe" "$make_cas"; do
  if [ ! -x "$program" ]; then
    echo "compare.sh: no program at $program (build it first)" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && apt-get install -y -qq time >/dev/null
  else
    echo "compare.sh: /usr/bin/time is missing: apt-get install time" >&2
    exit 2
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tapetone-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

declare -A data_bytes=([demo]=300 [mid]=16384 [largest]=65279)
for name in demo mid largest; do
  "$make_cas" "${data_bytes[$name]}" "$name.cas"
done
cmp -s demo.cas "$root/examples/demo.cas" || echo "compare.sh: demo.cas is not the bundled sample" >&2

field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

printf '%-12s %10s %12s %12s %14s %14s\n' "file" "data bytes" "WAV bytes" "time -v wall" \
  "median wall" "peak RSS"
status=0
for name in demo mid largest; do
  walls=()
  peak=0
  for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME
    if ! /usr/bin/time -v -o time.txt "$exe" "$name.cas" "$name.wav" >/dev/null; then
      echo "compare.sh: conversion of $name.cas failed" >&2
      exit 1
    fi
    end=$EPOCHREALTIME
    walls+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')")
    rss=$(field "Maximum resident set size (kbytes)" time.txt)
    [ "$rss" -gt "$peak" ] && peak=$rss
    elapsed=$(field "Elapsed (wall clock) time (h:mm:ss or m:ss)" time.txt)
  done
  median=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  data=${data_bytes[$name]}
  printf '%-12s %10d %12d %12s %11.1f ms %10d KiB\n' "$name.cas" "$data" \
    "$(stat -c %s "$name.wav")" "$elapsed" "$median" "$peak"
  if [ "$peak" -ge "$rss_limit_kib" ]; then
    echo "compare.sh: peak resident memory of $name.cas is $peak KiB, not below 8 MiB" >&2
    status=1
  fi
done
echo "($runs runs each; wall is the median measured around /usr/bin/time, peak the highest)"
exit $status
