#!/usr/bin/env bash
# Compiles every source file of the module for Windows x64 with mingw-w64
# (g++, posix threads) against Windows headers: CPython 3.13's Include/ and
# PC/pyconfig.h.in from trixie's python3.13 source, OpenSSL's and
# nlohmann/json's headers from this machine (OpenSSL's configuration header
# set for LLP64). Compiles only: no Windows libcrypto or CPython is linked or
# run here. Objects go to build-mingw/.
# Usage: bash scripts/mingw.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/archive.sh
apt_install g++-mingw-w64-x86-64-posix libssl-dev nlohmann-json3-dev

headers=$CACHE/mingw-headers
if [ ! -f "$headers/python/pyconfig.h" ]; then
  rm -rf "$headers" && mkdir -p "$headers/python" "$headers/other"
  tar -xf "$(orig_tarball python3.13 trixie)" -C "$headers" --strip-components=1 --wildcards \
    '*/Include/*' '*/PC/pyconfig.h.in'
  mv "$headers/Include"/* "$headers/python/"
  mv "$headers/PC/pyconfig.h.in" "$headers/python/pyconfig.h"
  rm -rf "$headers/Include" "$headers/PC"
  # OpenSSL's headers are the same on every platform but one, which states
  # the data model: Windows x64 is LLP64.
  cp -r /usr/include/openssl "$headers/other/openssl"
  cp /usr/include/x86_64-linux-gnu/openssl/*.h "$headers/other/openssl/"
  sed -i -e 's/^\( *# *\)define SIXTY_FOUR_BIT_LONG$/\1undef SIXTY_FOUR_BIT_LONG/' \
    -e 's/^\( *# *\)undef SIXTY_FOUR_BIT$/\1define SIXTY_FOUR_BIT/' "$headers/other/openssl/configuration.h"
  grep -q '^ *# *define SIXTY_FOUR_BIT$' "$headers/other/openssl/configuration.h"
  ln -s /usr/include/nlohmann "$headers/other/nlohmann"
fi

out=build-mingw
mkdir -p "$out"
version=$(sed -n 's/^version *= *"\([^"]*\)".*/\1/p' pyproject.toml | head -1)
flags=(-std=c++20 -O1 -Wall -Wextra -Werror -Wno-restrict -DPy_LIMITED_API=0x030C0000
  "-DZENTOV_PAY_VERSION=\"$version\"" -Isrc -isystem "$headers/python" -isystem "$headers/other")
export out
git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -I{} sh -c \
  'x86_64-w64-mingw32-g++-posix "$@" -c {} -o "$out/$(basename {} .cpp).o" || { echo "FAILED: {}"; exit 255; }' \
  sh "${flags[@]}"
echo "mingw-w64: $(ls "$out"/*.o | wc -l) of $(git ls-files 'src/*.cpp' | wc -l) source files compiled for Windows x64"
