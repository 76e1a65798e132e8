#!/usr/bin/env bash
# Writes the scanner's fuzzing seed corpus into DIR. Each seed is the byte
# that chooses scan_fuzz's mode (file, streamed, takes; see scan_fuzz.cpp),
# then the recording, or the takes parted by --TAKE--. The recordings are
# the converter's, of a two-sector file, their lead-ins and silences cut
# short by seed_tape (a tape file in 15 KB at 11,025 Hz, 8-bit) and, where
# named, damaged by it at places in the tape layout:
#   file mode: every container and encoding the scanner reads, at 8,000,
#     11,025 and 44,100 Hz, damaged containers (sizes left at 0 or $FFFFFFFF,
#     cut short), glitches (a click that costs bits, a weak bit, a bit
#     flipped, bits lost, a head block cut), a data block without its head,
#     a block of neither kind, two files, another channel, and an 8-channel FLAC file cut into
#     segments on threads;
#   streamed: the containers a pipe streams (WAV, RF64, W64, AIFF, AU) and
#     those it spools (FLAC, Ogg), with the same damage;
#   takes: two to four takes damaged in other places, one with other bytes
#     in a good sector, one that lacks a file;
#   every channel (file, streamed and takes): stereo with the tape on the
#     right only, on both with opposite polarities, on both damaged in other
#     sectors, three channels with the tape on the middle one, a quiet copy
#     of the tape after it and before it (echoes), a quiet file between two
#     loud ones; several recordings grouped by the files they share, as
#     takes and each on its own; and the same samples as raw channels (a
#     layout byte, then the samples: the harness makes the WAV header); a
#     file's samples pushed as the page pushes them.
#
#   fuzz/make_scan_seeds.sh DIR path/to/tapetone path/to/seed_tape
set -euo pipefail
usage="usage: make_scan_seeds.sh DIR TAPETONE SEED_TAPE"
dir=${1:?$usage}
tapetone=$(realpath "${2:?$usage}")
seed_tape=$(realpath "${3:?$usage}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(realpath "$dir")
work=$(mktemp -d "${TMPDIR:-/tmp}/scan-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The mode bytes of scan_fuzz.cpp.
FILE=0 STREAMED=1 TAKES=2 FINE_SEGMENTS=4 NO_REPAIR=8 SECOND_CHANNEL=16 ONE_CORE=32
EVERY_CHANNEL=64 RAW_CHANNELS=128
# With EVERY_CHANNEL, a file's samples pushed as the page pushes them.
PUSHED=3
# With EVERY_CHANNEL, of several recordings: as --each, as --takes.
EACH=$FINE_SEGMENTS TAKES_FORCED=$SECOND_CHANNEL

bash "$here/make_seeds.sh" cas >/dev/null
cp cas/two-sectors.cas game.cas
# The same file with another byte in sector 1: a good copy that disagrees.
cp game.cas other.cas
printf '\125' | dd of=other.cas bs=1 seek=$((144 + 100)) conv=notrunc status=none
# The converter's recordings, in a folder of their own: the tape name is the
# file name.
mkdir converted other
(cd converted && "$tapetone" ../game.cas game.wav >/dev/null &&
  "$tapetone" ../cas/one-byte.cas one.wav >/dev/null)
(cd other && "$tapetone" ../other.cas game.wav >/dev/null)

# short NAME FROM [EDIT...]: NAME.wav, the converter's FROM.wav cut short (and
# edited), at 11,025 Hz and 80 % of full scale.
short() {
  local name=$1 from=$2
  shift 2
  "$seed_tape" "$from" "$name-44k.wav" "$@"
  sox -v 0.8 "$name-44k.wav" -r 11025 "$name.wav"
}
# seed MODE NAME FILE...: the mode byte, then the files parted by the mark.
seed() {
  local mode=$1 name=$2 first=1 f
  shift 2
  {
    printf "\\$(printf %03o "$mode")"
    for f in "$@"; do
      [ $first -eq 1 ] || printf -- '--TAKE--'
      cat "$f"
      first=0
    done
  } >"$dir/$name"
}

# Blocks: 0 the head block, 1 the data block. Byte 100 of the data block
# lies in sector 1, byte 300 in sector 2 (see docs/format.md).
game=converted/game.wav
short game $game
short one converted/one.wav
short other other/game.wav
short click $game click=1:100:0:30
short click2 $game click=1:300:0:30
short weak $game stretch=1:20:3:20
short flip $game stretch=1:40:3:22 stretch=1:200:5:16
short lost $game drop=1:100:0:2
short head-click $game click=0:12:0:40
short no-head $game skip=0
# The data block's kind byte $01: a block neither head nor data.
short odd-kind $game stretch=1:2:0:16
sox game.wav one.wav two-files.wav
sox odd-kind.wav one.wav stray.wav
sox -v 0.8 game-44k.wav -r 8000 game-8000.wav
sox -v 0.8 one-44k.wav one-44100.wav

sox game.wav -b 16 s16.wav
sox game.wav -b 24 extensible-s24.wav
sox game.wav -e floating-point -b 32 float.wav
sox game.wav -b 16 -c 2 stereo.wav
sox game.wav -b 16 w64.w64
sox game.wav -b 16 aiff.aiff
sox game.wav -b 16 aifc.aifc
sox game.wav -b 16 au.au
sox game.wav -b 16 caf.caf
sox game.wav -e u-law ulaw.wav
sox game.wav -e ima-adpcm ima.wav
sox game.wav -b 16 flac.flac
sox game.wav -C 6 vorbis.ogg
sox game.wav -C 128 mp3.mp3
sox game.wav -r 48000 -b 16 opus-in.wav
opusenc --quiet --bitrate 128 opus-in.wav opus.opus
if command -v sndfile-convert >/dev/null; then sndfile-convert -pcm16 game.wav rf64.rf64; else sox game.wav -b 16 -t rf64 rf64.rf64; fi
# Eight channels, the tape on the first: a read holds 8,192 frames, so the
# file is cut into two segments of one read.
sox game.wav -b 16 flac-8ch.flac remix 1 0 0 0 0 0 0 0
sox flip.wav -b 16 flip-8ch.flac remix 1 0 0 0 0 0 0 0
sox weak.wav -b 16 weak.flac
sox click2.wav -b 16 click2.aiff

# Damaged containers: both sizes left at 0, both at $FFFFFFFF, cut short in
# sector 1. game.wav has the 44-byte canonical header: RIFF size at 4, data
# size at 40.
sizes() {
  { head -c 4 game.wav; printf "$1"; dd if=game.wav bs=1 skip=8 count=32 status=none
    printf "$1"; tail -c +45 game.wav; } >"$2"
}
sizes '\0\0\0\0' sizes-zero.wav
sizes '\377\377\377\377' sizes-unset.wav
head -c 5000 game.wav >cut.wav
head -c 3000 flac.flac >cut.flac

for f in game.wav s16.wav extensible-s24.wav float.wav stereo.wav w64.w64 aiff.aiff aifc.aifc \
  au.au caf.caf ulaw.wav ima.wav flac.flac vorbis.ogg mp3.mp3 opus.opus rf64.rf64 \
  sizes-zero.wav sizes-unset.wav cut.wav cut.flac game-8000.wav one-44100.wav click.wav \
  weak.wav flip.wav lost.wav head-click.wav no-head.wav two-files.wav stray.wav; do
  seed $((FILE | ONE_CORE)) "file-$f" "$f"
done
seed $((FILE | ONE_CORE | NO_REPAIR)) file-no-repair-weak.wav weak.wav
seed $((FILE | ONE_CORE | SECOND_CHANNEL)) file-second-channel.wav stereo.wav
seed $((FILE | ONE_CORE | SECOND_CHANNEL)) file-no-second-channel.wav game.wav
# On threads: a file read through, read a second time, and cut into segments.
for f in game.wav flip.wav flac.flac vorbis.ogg; do
  seed $FILE "threads-$f" "$f"
done
seed $((FILE | FINE_SEGMENTS)) threads-segments-8ch.flac flac-8ch.flac
seed $((FILE | FINE_SEGMENTS)) threads-segments-flip-8ch.flac flip-8ch.flac

for f in game.wav sizes-zero.wav sizes-unset.wav rf64.rf64 w64.w64 aiff.aiff au.au flac.flac \
  vorbis.ogg cut.wav click.wav weak.wav stray.wav two-files.wav game-8000.wav; do
  seed $STREAMED "streamed-$f" "$f"
done
seed $((STREAMED | SECOND_CHANNEL)) streamed-second-channel.wav stereo.wav

seed $((TAKES | ONE_CORE)) takes-clicks click.wav click2.wav
seed $((TAKES | ONE_CORE)) takes-three weak.flac click2.aiff other.wav
seed $((TAKES | ONE_CORE)) takes-head head-click.wav game.wav
seed $((TAKES | ONE_CORE)) takes-files two-files.wav stray.wav
seed $((TAKES | ONE_CORE)) takes-one flip.wav
seed $((TAKES | ONE_CORE | NO_REPAIR)) takes-four one.wav one-44100.wav cut.wav no-head.wav
seed $TAKES threads-takes-clicks click.wav click2.wav

# Every channel. Each channel 8-bit, as the others: two channels of the tape
# in 30 KB.
sox game.wav right.wav remix 0 1
sox game.wav opposite.wav remix 1 1i
sox -M click.wav click2.wav damaged-both.wav
sox game.wav three.wav remix 0 1 0
sox game.wav -b 16 right.flac remix 0 1
# Print-through: the tape at -26 dB a second and a half after it, and before
# it; a quiet file of its own between two loud ones.
sox game.wav -p vol 0.05 pad 1.5 >echo.sox
sox -m -v 1 game.wav -v 1 echo.sox echo-after.wav pad 0 0
sox game.wav -p vol 0.05 >quiet.sox
sox quiet.sox -p pad 0 0.2 >quiet-lead.sox
sox -m -v 1 quiet-lead.sox -v 1 "|sox game.wav -p pad 1.6" -b 8 echo-before.wav
sox game.wav -p vol 0.1 >quiet-game.sox
sox one.wav quiet-game.sox one.wav quiet-between.wav
for f in right.wav opposite.wav damaged-both.wav three.wav echo-after.wav echo-before.wav \
  quiet-between.wav; do
  seed $((FILE | ONE_CORE | EVERY_CHANNEL)) "every-$f" "$f"
done
seed $((FILE | EVERY_CHANNEL)) threads-every-right.flac right.flac
# Their mix read in segments on threads.
seed $((FILE | EVERY_CHANNEL)) threads-every-damaged-both.wav damaged-both.wav
for f in right.wav damaged-both.wav opposite.wav echo-after.wav game.wav; do
  seed $((PUSHED | ONE_CORE | EVERY_CHANNEL)) "pushed-$f" "$f"
done
for f in right.wav damaged-both.wav right.flac echo-after.wav; do
  seed $((STREAMED | EVERY_CHANNEL)) "streamed-every-$f" "$f"
done
seed $((TAKES | ONE_CORE | EVERY_CHANNEL)) takes-every-unrelated game.wav one.wav
seed $((TAKES | ONE_CORE | EVERY_CHANNEL)) takes-every-three click.wav right.wav other.wav
seed $((TAKES | ONE_CORE | EVERY_CHANNEL | EACH)) takes-every-each game.wav click2.wav
seed $((TAKES | ONE_CORE | EVERY_CHANNEL | TAKES_FORCED)) takes-every-forced game.wav one.wav
seed $((TAKES | ONE_CORE | EVERY_CHANNEL)) takes-every-echo echo-after.wav two-files.wav

# Raw channels: the layout byte (1 bit: three channels, 2: 16 bits), then
# the samples as the WAV files hold them.
raw() {
  { printf "\\$(printf %03o "$1")"; sox "$2" -t raw -; } >"$3"
}
raw 0 damaged-both.wav raw-damaged-both
raw 0 opposite.wav raw-opposite
raw 1 three.wav raw-three
raw 2 right.flac raw-right-16
seed $((FILE | ONE_CORE | EVERY_CHANNEL | RAW_CHANNELS)) raw-every-damaged-both raw-damaged-both
seed $((FILE | ONE_CORE | EVERY_CHANNEL | RAW_CHANNELS)) raw-every-three raw-three
seed $((FILE | ONE_CORE | EVERY_CHANNEL | RAW_CHANNELS)) raw-every-right-16 raw-right-16
seed $((STREAMED | EVERY_CHANNEL | RAW_CHANNELS)) raw-streamed-opposite raw-opposite
seed $((TAKES | ONE_CORE | EVERY_CHANNEL | RAW_CHANNELS)) raw-takes-every raw-opposite \
  raw-damaged-both
