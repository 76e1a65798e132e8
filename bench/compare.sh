#!/usr/bin/env bash
# Whole-process figures: runs the built program on the bundled sample, on
# about 16 KiB and on the largest file that fits on tape (65,279 data bytes),
# under /usr/bin/time -v, and prints wall time and peak resident memory.
# Fails when a conversion fails or a peak reaches 8 MiB.
#
#   bench/compare.sh [path/to/tapetone]     (default: build/tapetone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/tapetone}")
runs=${RUNS:-5}
rss_limit_kib=$((8 * 1024))

if [ ! -x "$exe" ]; then
  echo "compare.sh: no program at $exe (build it first)" >&2
  exit 2
fi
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

byte() { printf "\\x$(printf %02x "$1")"; }

# A CAS file of type $01 whose data bytes are their index modulo 256, as the
# bundled sample's are.
make_cas() {
  local size=$1 out=$2 total=$((144 + $1)) i
  if [ ! -f pattern ]; then
    for i in $(seq 0 255); do byte "$i"; done >pattern
    for i in $(seq 256); do cat pattern; done >pattern.64k
  fi
  {
    byte 0x11; byte 0
    byte $((total / 128 & 255)); byte $((total / 128 >> 8))
    byte $((total % 128)); byte 0
    head -c 123 /dev/zero
    byte 0x01
    head -c 14 /dev/zero
    head -c "$size" pattern.64k
  } >"$out"
}

cp "$root/examples/demo.cas" demo.cas
make_cas 16384 mid.cas
make_cas 65279 largest.cas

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
  data=$(($(stat -c %s "$name.cas") - 144))
  printf '%-12s %10d %12d %12s %11.1f ms %10d KiB\n' "$name.cas" "$data" \
    "$(stat -c %s "$name.wav")" "$elapsed" "$median" "$peak"
  if [ "$peak" -ge "$rss_limit_kib" ]; then
    echo "compare.sh: peak resident memory of $name.cas is $peak KiB, not below 8 MiB" >&2
    status=1
  fi
done
echo "($runs runs each; wall is the median measured around /usr/bin/time, peak the highest)"
exit $status
