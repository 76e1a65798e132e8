#!/usr/bin/env bash
# Fuzzes the whole program with AFL++: every input is taken as a CAS file and
# converted, the recording going to /dev/null. The binary is built with AFL++
# instrumentation plus AddressSanitizer and UndefinedBehaviorSanitizer, so any
# memory fault or undefined behaviour is a crash that AFL++ keeps.
#
#   fuzz/run.sh [SECONDS] [JOBS]     (defaults: 600 seconds, 1 job)
#
# Results stay in build-fuzz/findings (crashes/, hangs/, queue/ per job). At
# the end every kept input is run once more and any exit status other than
# 0, 1 or 100 is listed: the damaged CAS files must end in one of those.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-600}
jobs=${2:-1}
build=build-fuzz
findings=$build/findings

if ! command -v afl-fuzz >/dev/null || ! command -v afl-clang-fast++ >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq afl++
fi

echo "== instrumented build in $build"
CXX=afl-clang-fast++ AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1 \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPETONE_TESTS=OFF -DTAPETONE_BENCH=OFF >/dev/null
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1 cmake --build "$build" -j "$(nproc)" --target tapetone
exe=$build/tapetone

echo "== seed corpus"
seeds=$build/seeds
bash fuzz/make_seeds.sh "$seeds"
ls -l "$seeds"

echo "== fuzzing for $duration s with $jobs job(s)"
rm -rf "$findings"
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
# ASan needs its shadow memory: no memory limit. A full-size CAS file takes
# well under a second even instrumented.
fuzz() { afl-fuzz -i "$seeds" -o "$findings" -m none -t 5000 -V "$duration" "$@" -- "$exe" @@ /dev/null; }
pids=()
for ((j = 1; j < jobs; j++)); do
  fuzz -S "job$j" >"$build/job$j.log" 2>&1 &
  pids+=($!)
done
if [ "$jobs" -gt 1 ]; then role=(-M main); else role=(); fi
fuzz "${role[@]}" >"$build/main.log" 2>&1 || { tail -40 "$build/main.log"; exit 1; }
for pid in "${pids[@]}"; do wait "$pid"; done

echo "== outcome"
for stats in "$findings"/*/fuzzer_stats; do
  grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs|stability|bitmap_cvg) ' "$stats" |
    sed "s|^|$(basename "$(dirname "$stats")"): |"
done

echo "== every kept input run again (exit status must be 0, 1 or 100)"
odd=0
total=0
for input in "$findings"/*/queue/id:* "$findings"/*/crashes/id:* "$findings"/*/hangs/id:*; do
  [ -e "$input" ] || continue
  total=$((total + 1))
  status=0
  timeout 10 "$exe" "$input" /dev/null >/dev/null 2>"$build/last.err" || status=$?
  case $status in
    0 | 1 | 100) ;;
    *) odd=$((odd + 1)); echo "status $status: $input"; head -5 "$build/last.err" ;;
  esac
done
echo "inputs run: $total, other statuses: $odd"
crashes=$(find "$findings" -path '*/crashes/id:*' | wc -l)
hangs=$(find "$findings" -path '*/hangs/id:*' | wc -l)
echo "crashes: $crashes, hangs: $hangs"
[ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ] && [ "$odd" -eq 0 ]
