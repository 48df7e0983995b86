#!/usr/bin/env bash
# The C++ unit tests once more, built against the newer nlohmann/json that
# Debian 13 ships (3.11.3, unpacked from trixie's package into $CACHE, not
# installed), beside the machine's own: the module's messages must not change
# with the JSON library it is built with.
# Usage: bash scripts/nlohmann.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/archive.sh
use_venv

root=$CACHE/nlohmann-json3-trixie
if [ ! -d "$root/usr/include/nlohmann" ]; then
  rm -rf "$root" && mkdir -p "$root"
  (cd "$root" && archive_apt trixie -qq download nlohmann-json3-dev 2>/dev/null && dpkg-deb -x nlohmann-json3-dev_*.deb .)
fi
version=$(sed -n 's/.*version \([0-9.]*\)$/\1/p' "$root/usr/include/nlohmann/json.hpp" | head -1)
echo "== C++ unit tests against nlohmann/json $version ($root)"

build=build-tests-nlohmann
cmake_configure "$build" -DZENTOV_BUILD_TESTS=ON -DZENTOV_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug \
  -Dnlohmann_json_DIR="$root/usr/share/cmake/nlohmann_json"
# The unpacked headers, not the machine's, must be the ones compiled in.
grep -q -- "$root/usr/include" "$build/build.ninja" ||
  { echo "the build does not use $root/usr/include" >&2; exit 1; }
cmake_build "$build"
(cd "$build" && "$VENV/bin/ctest" --output-on-failure)
