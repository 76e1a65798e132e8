#!/usr/bin/env bash
# Peak resident memory of whole tapescan processes, as the README's memory
# table gives it: the largest file that fits on tape (65,279 data bytes) once,
# the same on both channels of a stereo file, 120 of them in a row (read, and
# read with -o), five takes of a recording of five, and one file whose rate
# field says 2,147,483,647 Hz, each recorded by
# the built tapetone at its 44,100 Hz and resampled by sox to 8,000 Hz. Each figure is the highest of
# RUNS runs under /usr/bin/time. The recordings (about 2.6 GB at the most, the
# 120 files at 44.1 kHz) are written in a temporary folder under the build
# folder and removed at the end. Fails when a run fails or a peak reaches
# 32 MiB.
#
#   bench/memory_table.sh [BUILD-FOLDER]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runs=${RUNS:-3}
many=${MANY:-120}
rss_limit_kib=$((32 * 1024))
largest=65279
hostile_rate=2147483647

tapetone=$build/tapetone
tapescan=$build/tapescan
make_cas=$build/bench/pattern_cas
for program in "$tapetone" "$tapescan" "$make_cas"; do
  if [ ! -x "$program" ]; then
    echo "memory_table.sh: no program at $program (build it first)" >&2
    exit 2
  fi
done
for tool in /usr/bin/time sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "memory_table.sh: $tool is missing (tools/install-deps.sh installs it)" >&2
    exit 2
  fi
done
# The 120 pieces and their join at 44.1 kHz, and the join at 8 kHz.
needed_kib=$((many * 10300 * 2 + many * 1900 + 200000))
free_kib=$(df -Pk "$build" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$needed_kib" ]; then
  echo "memory_table.sh: $((needed_kib / 1024)) MiB of disk needed under $build," \
    "$((free_kib / 1024)) MiB free" >&2
  exit 2
fi

work=$(mktemp -d "$build/memory-table-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$make_cas" "$largest" largest.cas
# N files in a row, each under a name of its own, at 44.1 kHz as NAME.wav.
recording() {
  local name=$1 count=$2 pieces=()
  for i in $(seq -f '%03g' "$count"); do
    "$tapetone" largest.cas "file$i.wav" >/dev/null
    pieces+=("file$i.wav")
  done
  if [ "$count" -eq 1 ]; then
    mv "${pieces[0]}" "$name.wav"
  else
    sox "${pieces[@]}" "$name.wav"
    rm -f "${pieces[@]}"
  fi
}
# The same samples said to be at RATE Hz: the rate field and the byte rate
# (one byte a frame) of the 44-byte header.
with_rate() {
  cp "$1" "$2"
  local le
  le=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)) \
    $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))
  printf '%b%b' "$le" "$le" | dd of="$2" bs=1 seek=24 conv=notrunc status=none
}

recording one 1
recording five 5
recording many "$many"
with_rate one.wav hostile.wav "$hostile_rate"
sox -V1 one.wav -c 2 both.wav
for name in one both five many; do
  sox -V1 -G "$name.wav" -r 8000 "$name-8k.wav"
done
with_rate one-8k.wav hostile-8k.wav "$hostile_rate"

# The highest peak of RUNS runs of tapescan on ARGS, in KiB.
peak_kib() {
  local peak=0 rss
  for _ in $(seq "$runs"); do
    # Status 1 (a file damaged) is a scan's verdict; 2 is a failed run, as
    # the hostile rate's is to be (REFUSED).
    /usr/bin/time -f %M -o time.txt "$tapescan" "$@" >/dev/null 2>scan.err ||
      [ $? -eq 1 ] || { [ -n "${REFUSED:-}" ] && grep -q "$REFUSED" scan.err; } || {
      echo "memory_table.sh: tapescan $* failed: $(cat scan.err)" >&2
      exit 1
    }
    rss=$(tail -n 1 time.txt)
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  echo "$peak"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

over=()
echo "| recording | 8 kHz | 44.1 kHz |"
echo "|---|---:|---:|"
row() {
  local what=$1 args8=$2 args44=$3 k8 k44
  # shellcheck disable=SC2086
  k8=$(peak_kib $args8)
  # shellcheck disable=SC2086
  k44=$(peak_kib $args44)
  echo "| $what | $(mib "$k8") | $(mib "$k44") |"
  for k in "$k8" "$k44"; do
    [ "$k" -ge "$rss_limit_kib" ] && over+=("$what peaks at $k KiB, not below 32 MiB")
  done
  return 0
}
mkdir out
row "one file of 65,279 bytes" one-8k.wav one.wav
row "the same on both channels of a stereo file" both-8k.wav both.wav
row "$many such files in a row" many-8k.wav many.wav
row "the same, each written with -o" "-f -o out many-8k.wav" "-f -o out many.wav"
row "5 takes of 5 such files" "five-8k.wav five-8k.wav five-8k.wav five-8k.wav five-8k.wav" \
  "five.wav five.wav five.wav five.wav five.wav"
REFUSED="unsupported sample rate" row "one such file, rate field 2,147,483,647 Hz (refused)" \
  hostile-8k.wav hostile.wav
echo "(peak resident memory of the tapescan process, the highest of $runs runs)"
# The highest rate read, from the 44.1 kHz recording of one file, 16-bit.
rm -f many.wav many-8k.wav
sox -V1 -G one.wav -b 16 -r 384000 one-384k.wav
echo "one file of 65,279 bytes at 384,000 Hz, the highest rate read: $(mib "$(peak_kib one-384k.wav)")"
for line in "${over[@]}"; do
  echo "memory_table.sh: $line" >&2
done
[ ${#over[@]} -eq 0 ]
