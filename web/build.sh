#!/usr/bin/env bash
# Builds the page: the converter and the scanner compiled to WebAssembly with
# emscripten, and the static site written into OUTDIR, ready to be served as
# it is (python3 -m http.server -d OUTDIR). Works offline.
#
#   web/build.sh OUTDIR [BUILDDIR]
#
# BUILDDIR keeps the emscripten build for the next run (default: a temporary
# directory, removed at the end). JOBS sets the compile jobs (default 6);
# TAPETONE_WERROR=ON makes a compiler warning an error, as the tests build it.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: web/build.sh OUTDIR [BUILDDIR]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
if [ $# -eq 2 ]; then
  build=$2
else
  build=$(mktemp -d)
  trap 'rm -rf "$build"' EXIT
fi

# Debian's emscripten finds its Node modules (acorn) there.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

mkdir -p "$build"
emcmake cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTAPETONE_WERROR="${TAPETONE_WERROR:-OFF}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target tapetone_page tapescan_page tapeplay_page -j "${JOBS:-6}"

mkdir -p "$out"
cp "$root"/web/index.html "$root"/web/style.css "$root"/web/favicon.svg "$root"/web/*.mjs "$out"/
cp "$build"/web/tapetone.js "$build"/web/tapetone.wasm "$build"/web/tapescan.js \
   "$build"/web/tapescan.wasm "$build"/web/tapeplay.js "$build"/web/tapeplay.wasm "$out"/
echo "site written to $out"
