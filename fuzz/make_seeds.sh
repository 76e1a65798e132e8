#!/usr/bin/env bash
# Writes the fuzzing seed corpus into DIR: a few small CAS files, valid and
# damaged, that between them reach every path of the reader and the writer.
set -euo pipefail
dir=${1:?usage: make_seeds.sh DIR}
mkdir -p "$dir"

byte() { printf "\\x$(printf %02x "$1")"; }
zeros() { head -c "$1" /dev/zero; }

# cas FILE ID TOTAL DATA-BYTES: the 144-byte header with the given
# identification byte and stored total, then DATA-BYTES bytes counting up.
cas() {
  local file=$1 id=$2 total=$3 size=$4 i
  {
    byte "$id"; byte 0
    byte $(((total / 128) & 255)); byte $(((total / 128) >> 8))
    byte $((total % 128)); byte 0
    zeros 123
    byte 1; byte 0; byte 0; byte 0  # type, size word, autostart
    zeros 11
    for ((i = 0; i < size; i++)); do byte $((i & 255)); done
  } >"$dir/$file"
}

cas no-data.cas 17 144 0
cas one-byte.cas 17 145 1
cas two-sectors.cas 17 444 300
cas wrong-id.cas 18 160 16
cas wrapped-total.cas 17 100 8
head -c 100 "$dir/two-sectors.cas" >"$dir/short-header.cas"
