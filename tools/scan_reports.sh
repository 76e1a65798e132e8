#!/usr/bin/env bash
# Every report tapescan gives on a fixed set of recordings, written into a
# folder: standard output, standard error and exit status of each run, the
# CAS files -o writes and the histogram. Two folders made from two builds
# compare byte for byte, which shows a change left the scanner's behaviour
# as it was:
#
#   tools/scan_reports.sh build-before before   # on the commit before
#   tools/scan_reports.sh build after           # on the change
#   diff -r before after && echo unchanged
#
# BUILD is a build folder configured with -DTAPETONE_TESTS=ON (it holds
# tapescan and tests/scan_corpus, which makes the recordings).
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD OUT" >&2; exit 2; }
build=$(cd "$1" && pwd)
tapescan=$build/tapescan
corpus=$build/tests/scan_corpus
for exe in "$tapescan" "$corpus"; do
  [ -x "$exe" ] || { echo "$0: $exe not built" >&2; exit 2; }
done
rm -rf "$2"
mkdir -p "$2/recordings" "$2/runs"
out=$(cd "$2" && pwd)
"$corpus" "$out/recordings"
echo "not a recording" >"$out/recordings/not-audio.txt"

# One run: NAME, then tapescan's arguments; STDIN=FILE feeds a recording
# through a pipe (read as it comes). It runs in a folder of its own, with
# the recordings under their own names and an empty folder cas/ for -o.
run() {
  local name=$1
  shift
  local dir=$out/runs/$name
  mkdir -p "$dir/cas"
  local status=0
  if [ -n "${STDIN:-}" ]; then
    (cd "$out/recordings" && cat "$STDIN" | "$tapescan" "$@" >"$dir/stdout" 2>"$dir/stderr") ||
      status=$?
  else
    (cd "$out/recordings" && "$tapescan" "$@" >"$dir/stdout" 2>"$dir/stderr") || status=$?
  fi
  echo "$status" >"$dir/status"
}

cd "$out/recordings"
recordings=(*.wav *.mp3)
for r in "${recordings[@]}"; do
  base=${r%.*}
  run "$base.text" "$r"
  run "$base.json" --json "$r"
  run "$base.write" -o "../runs/$base.write/cas" "$r"
  run "$base.keep-damaged" --json --keep-damaged -o "../runs/$base.keep-damaged/cas" "$r"
  STDIN=$r run "$base.pipe" -o "../runs/$base.pipe/cas" -
  STDIN=$r run "$base.pipe-json" --json --keep-damaged -o "../runs/$base.pipe-json/cas" -
done

# Options that change the reading.
for r in weak-bit weak-bits-3 half-cut bit-added pulse-repeated; do
  run "$r.no-repair" --no-repair --json "$r.wav"
  STDIN=$r.wav run "$r.pipe-no-repair" --no-repair -
done
run stereo-right.channel-2 --channel 2 stereo-right.wav
run stereo-right.channel-2-json --channel=2 --json stereo-right.wav
run clean.histogram --histogram ../runs/clean.histogram/cas/periods.svg clean.wav
run noisy.histogram --histogram=../runs/noisy.histogram/cas/periods.svg --json noisy.wav

# Takes of one tape, merged.
run takes.text take-click-2.wav take-click-3.wav
run takes.json --json take-click-2.wav take-click-3.wav
run takes.write -o ../runs/takes.write/cas take-click-2.wav take-click-3.wav
run takes-three.json --json -o ../runs/takes-three.json/cas \
  take-click-2.wav take-click-3.wav take-click-2-3.wav
run takes-same-damage.keep --keep-damaged -o ../runs/takes-same-damage.keep/cas \
  take-click-2.wav take-click-2-3.wav
run takes-other-files.json --json clean.wav two-files.wav
run takes-long-names --json -o ../runs/takes-long-names/cas name-long.wav name-long-damaged.wav
STDIN=take-click-3.wav run takes-one-on-stdin --json take-click-2.wav -

# Failures: one line on standard error, exit status 2.
run fail.no-such-file no-such.wav
run fail.not-audio not-audio.txt
run fail.a-folder ../runs
run fail.unknown-option --frobnicate clean.wav
run fail.no-recording
run fail.channel-zero --channel 0 clean.wav
run fail.channel-missing --channel 3 clean.wav
run fail.no-out-dir -o ../runs/no-such-dir clean.wav
run fail.two-stdin - -
run fail.histogram-empty --histogram= clean.wav
run fail.takes-one-missing clean.wav no-such.wav
run help --help
run version --version

# The CAS files written, listed with their sizes, beside the files
# themselves, so that a missing or extra file shows in diff's summary too.
for dir in "$out"/runs/*/; do
  (cd "$dir/cas" && find . -type f | LC_ALL=C sort | xargs -r wc -c) >"$dir/written"
done
echo "$(ls "$out/runs" | wc -l) runs over ${#recordings[@]} recordings in $out"
