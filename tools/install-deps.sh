#!/usr/bin/env bash
# Installs the Debian packages that building and testing tapetone needs, where
# they are missing; does nothing when all are there. Runs apt-get directly as
# root, through sudo otherwise.
set -euo pipefail

packages=(
  # the programs: the converter needs only the compiler; tapescan reads audio
  # through libsndfile
  cmake g++ pkg-config libsndfile1-dev
  # tapescan's JSON report (header-only; the page's build takes it too)
  nlohmann-json3-dev
  # tapeplay: PortAudio plays, libarchive opens ZIP and tar archives
  portaudio19-dev libarchive-dev
  # tests and benchmarks; clang-tidy checks the scanner's names (CI)
  libgtest-dev libbenchmark-dev time clang-tidy
  # recordings of every format the scanner's tests read
  sox libsox-fmt-all flac vorbis-tools opus-tools lame
  # the Debian package: dpkg-shlibdeps, and file for CPack; lintian checks it
  dpkg-dev file lintian
  # the page: emscripten (Debian's build needs node-acorn) and Node build and
  # test it; Chromium, its driver and Selenium run it headless
  emscripten node-acorn nodejs chromium chromium-driver python3-selenium
  # arecord, for the test of the README's live-capture recipe
  alsa-utils
  # tapeplay's tests make ZIP archives
  zip
)

need=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${need[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${need[@]}"
