#!/usr/bin/env bash
# Fuzzes the scanner with libFuzzer (fuzz/scan_fuzz.cpp). The first byte of
# an input chooses how the rest is read, as tapescan reads its recordings:
#   file: the bytes of an audio file, read through libsndfile's virtual I/O
#     into the filters, the pulse decoder and the tape parser, on threads (a
#     pipeline, or segments) or on one core, read a second time where a
#     file fell short, the report, histogram and CAS files made;
#   streamed: the bytes through a pipe opened by its path, as standard input
#     is: a streaming container read as it comes, any other spooled to a
#     temporary file, read once, each file handed over as it closes and kept
#     nowhere, the text report and the JSON Lines made part by part;
#   takes: two to four recordings parted by --TAKE--, each read as a file,
#     their files merged, the merged report and CAS files made;
# and any of them on every channel, as without --channel (a file's channels
# merged as takes, a pipe's report following one, several recordings
# grouped into tapes by their files, as --takes or as --each, a file's
# samples pushed as the page pushes them), from an audio file or from raw
# channels the harness makes a WAV file of.
# The build is clang with coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer, so any memory fault or undefined behaviour in
# the scanner stops with a report. (libsndfile itself is the system's
# build: not instrumented.) The seeds are short tape files at 11,025 Hz
# (fuzz/make_scan_seeds.sh), inputs at most 64 KiB: a few milliseconds an
# execution.
#
#   fuzz/run_scan.sh [SECONDS] [JOBS]     (defaults: 600 seconds, 1 job)
#
# Results stay in build-fuzz-scan: the grown corpus in corpus/ (kept for the next run), crashes,
# leaks, timeouts and inputs over the memory limit as crash-*, leak-*,
# timeout-*, oom-* files, one log per job. A single allocation over 32 MiB
# counts as a finding: the scanner's memory is bounded whatever a header says.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-600}
jobs=${2:-1}
build=build-fuzz-scan

need=()
for pkg in clang libclang-rt-dev libsndfile1-dev pkg-config sox libsox-fmt-all opus-tools \
  sndfile-programs; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

echo "== instrumented build in $build"
# The standard library's functions are left out of the coverage
# (fuzz/coverage.ignore); fuzz/CMakeLists.txt leaves the filters'
# comparisons untraced.
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPETONE_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$PWD/fuzz/coverage.ignore" \
  -DTAPETONE_FUZZ=ON -DTAPETONE_TESTS=OFF -DTAPETONE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target scan_fuzz seed_tape tapetone
exe=$(realpath "$build/fuzz/scan_fuzz")

echo "== seed corpus"
seeds=$build/seeds
rm -rf "$seeds"
bash fuzz/make_scan_seeds.sh "$seeds" "$build/tapetone" "$build/fuzz/seed_tape"
ls -l "$seeds"

echo "== fuzzing for $duration s with $jobs job(s)"
export LSAN_OPTIONS=suppressions=$(realpath fuzz/lsan.supp)
dict=$(realpath fuzz/scan.dict)
# A pipe's spooled copy goes to memory rather than the disk.
[ -d /dev/shm ] && export TMPDIR=/dev/shm
cd "$build"
# The corpus grown by earlier runs is kept: each run goes on from it.
rm -rf findings fuzz-*.log
mkdir -p corpus findings
# Every job runs until the time is up or it stops on a finding (a job that stops
# is not started again).
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1
timeout -s INT $((duration + 60)) "$exe" corpus seeds -max_total_time="$duration" \
  -jobs="$jobs" -workers="$jobs" -max_len=65536 -dict="$dict" -timeout=20 -rss_limit_mb=4096 \
  -malloc_limit_mb=32 -artifact_prefix=findings/ -print_final_stats=1 >/dev/null 2>&1 || true

echo "== outcome"
total=0 file=0 streamed=0 takes=0 one_core=0 every_file=0 pushed=0 every_streamed=0 every_takes=0
raw=0
for log in fuzz-*.log; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "$log: ${execs:-?} executions, $cov"
  total=$((total + ${execs:-0}))
  # The harness's own count at its end (a job that stopped on a finding has none).
  counts=$(sed -n 's/^scan_fuzz: executions by mode: file \([0-9]*\), streamed \([0-9]*\), takes \([0-9]*\); on one core \([0-9]*\)$/\1 \2 \3 \4/p' "$log" | tail -1)
  read -r f s t o <<<"${counts:-0 0 0 0}"
  file=$((file + f)) streamed=$((streamed + s)) takes=$((takes + t)) one_core=$((one_core + o))
  counts=$(sed -n 's/^scan_fuzz: on every channel: file \([0-9]*\) (pushed \([0-9]*\)), streamed \([0-9]*\), takes \([0-9]*\); of raw channels \([0-9]*\)$/\1 \2 \3 \4 \5/p' "$log" | tail -1)
  read -r f p s t r <<<"${counts:-0 0 0 0 0}"
  every_file=$((every_file + f)) pushed=$((pushed + p)) every_streamed=$((every_streamed + s))
  every_takes=$((every_takes + t)) raw=$((raw + r))
done
echo "executions in all: $total (file $file, streamed $streamed, takes $takes; on one core $one_core)"
echo "on every channel: file $every_file (pushed $pushed), streamed $every_streamed, takes $every_takes; of raw channels $raw"
echo "corpus: $(find corpus -type f | wc -l) inputs, $(
  "$exe" -runs=0 -max_len=65536 corpus 2>&1 | grep -o 'INITED cov: [0-9]* ft: [0-9]*' | tail -1)"
findings=$(find findings -type f | wc -l)
echo "findings: $findings"
find findings -type f | head -20
[ "$findings" -eq 0 ]
