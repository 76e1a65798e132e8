#!/usr/bin/env bash
# The naming scheme (.clang-tidy, README "Layout of the code") checked with
# clang-tidy on the scanner, the tests and their support, the benchmarks
# and the fuzz targets: fails on a name that does not follow it. The names
# these take from the converter are declared there and not checked. Takes a
# build folder configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON, or makes
# one in build-naming.
#
#   tools/check_naming.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-naming}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTAPETONE_TESTS=ON \
    -DTAPETONE_BENCH=ON -DTAPETONE_WEB_TESTS=OFF >/dev/null
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
files=$(git ls-files 'scan/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' |
        grep -v -e _refuser.cpp -e rss_apart.cpp)
# The headers are checked as each source includes them (.clang-tidy's
# HeaderFilterRegex); a warning is a name out of the scheme.
out=$(echo "$files" | xargs -P "${JOBS:-6}" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null |
      grep -E '^[^ ]+:[0-9]+:[0-9]+: warning:' | sort -u || true)
if [ -n "$out" ]; then
  echo "$out" >&2
  echo "names out of the scheme: $(echo "$out" | wc -l)" >&2
  exit 1
fi
echo "scanner, tests, benchmarks and fuzz targets: every name in the scheme"
