#!/usr/bin/env bash
# Builds the extension and the C++ unit tests with clang++ and libc++ (LLVM's
# standard library; GoogleTest compiled in the build from Debian's sources,
# since Debian's libgtest is built against libstdc++), runs ctest, and imports
# the libc++ build of the module once.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
apt_install clang libc++-dev libc++abi-dev googletest libssl-dev nlohmann-json3-dev
use_venv
work=$PWD/build-libcxx

echo "== building with clang++ and libc++ in $work"
cmake_configure "$work" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_BUILD_TYPE=Debug \
  -DZENTOV_BUILD_TESTS=ON -DZENTOV_GTEST_FROM_SOURCE=ON -Wno-deprecated
cmake_build "$work"
(cd "$work" && "$VENV/bin/ctest" --output-on-failure)
if ! readelf -d "$work"/zentov_pay.abi3.so | grep -q 'libc++'; then
  echo "the module is not linked against libc++" >&2
  exit 1
fi
(cd /tmp && PYTHONPATH="$work" "$VENV/bin/python" -c '
import zentov_pay, hmac, hashlib
assert zentov_pay.__file__.startswith("'"$work"'"), zentov_pay.__file__
sig = hmac.new(b"sk", b"{\"status\": \"paid\"}", hashlib.sha256).hexdigest()
assert zentov_pay.Client("ck", "sk").verify_callback("{\"status\": \"paid\"}", sig) == {"status": "paid"}
print("libc++ build imports and verifies a callback:", zentov_pay.__version__)')
