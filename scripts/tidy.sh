#!/usr/bin/env bash
# clang-tidy's bugprone and performance checks (.clang-tidy) over src/,
# every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
apt_install clang-tidy
use_venv
work=$PWD/build-tidy
cmake_configure "$work" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
ls src/*/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p "$work" --quiet --extra-arg=-Wno-unknown-warning-option
echo "clang-tidy: no findings in $(ls src/*/*.cpp | wc -l) files"
