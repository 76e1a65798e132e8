#!/usr/bin/env bash
# Writes the scanner's fuzzing seed corpus into DIR: one converter recording
# of a two-sector file in every container and encoding the scanner reads,
# made with sox and the encoders, plus the damaged containers it must cope
# with (sizes left at 0 or $FFFFFFFF, a file cut short).
#
#   fuzz/make_scan_seeds.sh DIR path/to/tapetone
set -euo pipefail
dir=${1:?usage: make_scan_seeds.sh DIR TAPETONE}
tapetone=$(realpath "${2:?usage: make_scan_seeds.sh DIR TAPETONE}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(realpath "$dir")
work=$(mktemp -d "${TMPDIR:-/tmp}/scan-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

bash "$here/make_seeds.sh" cas >/dev/null
"$tapetone" cas/two-sectors.cas tape.wav >/dev/null
# 11,025 Hz keeps the seeds small and still reads back.
sox -v 0.8 tape.wav -r 11025 small.wav

sox small.wav "$dir/u8.wav"
sox small.wav -b 16 "$dir/s16.wav"
sox small.wav -b 24 "$dir/extensible-s24.wav"
sox small.wav -e floating-point -b 32 "$dir/float.wav"
sox small.wav -b 16 -c 2 "$dir/stereo.wav"
sox small.wav -b 16 "$dir/w64.w64"
sox small.wav -b 16 "$dir/aiff.aiff"
sox small.wav -b 16 "$dir/aifc.aifc"
sox small.wav -b 16 "$dir/au.au"
sox small.wav -b 16 "$dir/caf.caf"
sox small.wav -b 16 "$dir/flac.flac"
sox small.wav -C 6 "$dir/vorbis.ogg"
sox small.wav -C 128 "$dir/mp3.mp3"
sox -v 0.8 tape.wav -r 48000 -b 16 opus-in.wav
opusenc --quiet --bitrate 128 opus-in.wav "$dir/opus.opus"
if command -v sndfile-convert >/dev/null; then
  sndfile-convert -pcm16 small.wav "$dir/rf64.rf64"
fi

# Damaged containers: both sizes left at 0, both at $FFFFFFFF, cut short.
# small.wav has the 44-byte canonical header: RIFF size at 4, data size at 40.
sizes() {
  { head -c 4 small.wav; printf "$1"; dd if=small.wav bs=1 skip=8 count=32 status=none
    printf "$1"; tail -c +45 small.wav; } >"$2"
}
sizes '\0\0\0\0' "$dir/sizes-zero.wav"
sizes '\377\377\377\377' "$dir/sizes-unset.wav"
head -c 150000 "$dir/s16.wav" >"$dir/cut.wav"
head -c 8000 "$dir/flac.flac" >"$dir/cut.flac"
