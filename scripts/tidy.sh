#!/usr/bin/env bash
# clang-tidy's bugprone and performance checks (.clang-tidy) over src/,
# every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
apt_install clang-tidy
venv=$(ls -d .venv-3.* 2>/dev/null | head -1 || true)
[ -n "$venv" ] && [ -x "$venv/bin/cmake" ] || { bash scripts/setup.sh; venv=$(ls -d .venv-3.* | head -1); }
work=$PWD/build-tidy
"$venv/bin/cmake" -S . -B "$work" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$venv/bin/ninja" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$PWD/$venv/bin/python" >/dev/null
ls src/*/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p "$work" --quiet --extra-arg=-Wno-unknown-warning-option
echo "clang-tidy: no findings in $(ls src/*/*.cpp | wc -l) files"
