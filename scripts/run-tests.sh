#!/usr/bin/env bash
# Sets everything up, then runs every check, each step timed:
#   setup (venvs; the repaired manylinux wheel and the sandbox wheel, installed),
#   the C++ unit tests (g++), the C++ tests and the module with clang++ and
#   libc++, clang-tidy, each fuzzer briefly, the pytest suite against an
#   ASan/UBSan build (first CPython), the sdist round trip (a wheel built from
#   the sdist, smoke-tested), the sandbox wheel without the module, the Django
#   app's tests on SQLite and PostgreSQL (scripts/test-django.sh), and last
#   the whole pytest suite on every CPython that setup found against the
#   repaired wheel users get (its audits are in tests/test_wheel.py).
# Extra arguments go to that last run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

times=()
report_times() {
  echo "== time per step"
  printf '  %s\n' "${times[@]}"
}
trap report_times EXIT
# timed NAME CMD...: runs CMD and records how long it took.
timed() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  times+=("$(printf '%5d s  %s%s' $((SECONDS - start)) "$name" "$( ((rc)) && echo "  FAILED (exit $rc)")")")
  return $rc
}

# (Steps run under timed's `||`, where set -e is off: each chains its commands.)
cpp_tests() {
  cmake_configure build-tests -DZENTOV_BUILD_TESTS=ON -DZENTOV_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug &&
    cmake_build build-tests &&
    (cd build-tests && "$VENV/bin/ctest" --output-on-failure)
}
# pytest_suite VENV [pytest args...]: run from tests/ so the installed module is the one imported.
pytest_suite() {
  local venv=$1
  shift
  (cd tests && "../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
}

timed "setup" bash scripts/setup.sh
use_venv
export ZENTOV_PAY_WHEEL
ZENTOV_PAY_WHEEL=$(ls "$REPO"/dist/zentov_pay-*-manylinux_*.whl)

timed "C++ unit tests (g++, libstdc++)" cpp_tests
timed "C++ unit tests and the module (clang++, libc++)" bash scripts/libcxx.sh
timed "clang-tidy" bash scripts/tidy.sh
timed "fuzzers, ${ZENTOV_FUZZ_SECONDS:-10} s each" bash scripts/fuzz.sh "${ZENTOV_FUZZ_SECONDS:-10}"
timed "pytest under ASan + UBSan" bash scripts/sanitize.sh --one-python
timed "the sdist: a wheel built from it, smoke-tested" bash scripts/check-sdist.sh
timed "the sandbox wheel without the module" bash scripts/check-sandbox-wheel.sh

timed "zentov-pay-django on SQLite and PostgreSQL, Django 5.2 and newest" bash scripts/test-django.sh
timed "the aarch64 wheel: cross-built, repaired, audited, tested under qemu" bash scripts/wheel-aarch64.sh
timed "pytest on CPython 3.14 and 3.15 (Debian forky chroot)" bash scripts/test-forky.sh

status=0
for venv in .venv-3.*; do
  version=$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')
  timed "pytest on $version against $(basename "$ZENTOV_PAY_WHEEL")" pytest_suite "$venv" "$@" || status=$?
done
exit $status
