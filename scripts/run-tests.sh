#!/usr/bin/env bash
# Sets everything up, then runs every check: the C++ unit tests (ctest),
# clang-tidy, each fuzzer briefly, the pytest suite against an ASan/UBSan build, the sdist
# round trip, and last the pytest suite on every CPython that setup found,
# against the one installed wheel. Extra arguments go to that last run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
use_venv

export ZENTOV_PAY_WHEEL
ZENTOV_PAY_WHEEL=$(ls "$PWD"/dist/zentov_pay-*.whl)

echo "== C++ unit tests"
cmake_configure build-tests -DZENTOV_BUILD_TESTS=ON -DZENTOV_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug
cmake_build build-tests
(cd build-tests && "$VENV/bin/ctest" --output-on-failure)

echo "== clang-tidy"
bash scripts/tidy.sh

echo "== fuzzers, ${ZENTOV_FUZZ_SECONDS:-10} s each"
bash scripts/fuzz.sh "${ZENTOV_FUZZ_SECONDS:-10}"

echo "== pytest under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh

echo "== the sdist: a wheel built from it, tested in fresh venvs"
bash scripts/check-sdist.sh

status=0
for venv in .venv-3.*; do
  echo "== pytest on $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
  # Run from tests/ so the installed module is the one imported.
  (cd tests && "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@") || status=$?
done
exit $status
