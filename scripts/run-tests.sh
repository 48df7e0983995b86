#!/usr/bin/env bash
# Sets everything up, then runs every check, one step each (scripts/lib.sh's
# `step`: result and time of each, and the whole, printed at the end):
#   setup (venvs; the repaired manylinux wheel and the sandbox wheel, installed),
#   the C++ unit tests (g++), the C++ tests and the module with clang++ and
#   libc++, the C++ tests against Debian 13's nlohmann/json, every source
#   compiled for Windows (mingw-w64), the module built for a free-threaded
#   CPython and tested there, clang-tidy, each fuzzer briefly, the pytest suite against an
#   ASan/UBSan build (first CPython), the module under valgrind, the sdist
#   round trip (a wheel built from the sdist, audited, smoke-tested), the
#   sandbox wheel without the module, the release artefacts (twine, contents, metadata) and an install
#   of the Django app from a local index with no compiler, the stand-in's own tests, the FastAPI and Flask example shops,
#   the documentation site (built with warnings as errors, its examples run), the Django app's tests on SQLite and
#   PostgreSQL (scripts/test-django.sh), the soak of a whole deployment at a small size
#   (scripts/soak.sh), the aarch64 wheel (cross-built,
#   repaired, tested under qemu), the musllinux x86_64 wheel (built with zig,
#   repaired, audited, tested on a CPython built for musl), the whole suite
#   on CPython 3.14 and 3.15 in a Debian forky chroot, and last the whole pytest suite on
#   every CPython that setup found against the repaired wheel users get (its
#   audits are in tests/test_wheel.py).
# A new check is one more `step NAME CMD...` line. Extra arguments go to the
# last run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

status=0
trap 'report_steps "result and time per step"' EXIT

# (Steps run under step's `||`, where set -e is off: each chains its commands.)
cpp_tests() {
  cmake_configure build-tests -DZENTOV_BUILD_TESTS=ON -DZENTOV_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug &&
    cmake_build build-tests &&
    (cd build-tests && "$VENV/bin/ctest" --output-on-failure)
}
# pytest_suite VENV [pytest args...]: run from tests/ so the installed module is the one imported.
pytest_suite() {
  local venv=$1
  shift
  (cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
}

# standin_suite: the stand-in's own tests, once (a pure-Python wheel: one artifact), on the first venv.
standin_suite() {
  (cd zentov-pay-sandbox/tests && "$VENV/bin/python" -m pytest -q -p no:cacheprovider)
}

# examples_suite: the shops without Django, against the stand-in wheel's pytest plugin, on the first venv.
examples_suite() {
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider examples/fastapi_shop/tests examples/flask_shop/tests
}

step "setup" bash scripts/setup.sh || exit
use_venv
export ZENTOV_PAY_WHEEL
ZENTOV_PAY_WHEEL=$(ls "$REPO"/dist/zentov_pay-*-manylinux_*.whl)

step "C++ unit tests (g++, libstdc++)" cpp_tests || status=1
step "C++ unit tests and the module (clang++, libc++)" bash scripts/libcxx.sh || status=1
step "C++ unit tests against Debian 13's nlohmann/json" bash scripts/nlohmann.sh || status=1
step "every source compiled for Windows x64 (mingw-w64)" bash scripts/mingw.sh || status=1
step "free-threaded CPython 3.13t, PYTHON_GIL=0" bash scripts/free-threaded.sh || status=1
step "clang-tidy" bash scripts/tidy.sh || status=1
step "fuzzers, ${ZENTOV_FUZZ_SECONDS:-10} s each" bash scripts/fuzz.sh "${ZENTOV_FUZZ_SECONDS:-10}" || status=1
step "pytest under ASan + UBSan" bash scripts/sanitize.sh --one-python || status=1
step "valgrind memcheck of every operation" bash scripts/valgrind.sh || status=1
step "the sdist: a wheel built from it, audited, smoke-tested" bash scripts/check-sdist.sh || status=1
step "the sandbox wheel without the module" bash scripts/check-sandbox-wheel.sh || status=1
step "release artefacts checked; zentov-pay-django from a local index, no compiler, smoke-tested" bash scripts/index-install.sh || status=1
step "zentov-pay-django on SQLite and PostgreSQL, Django 5.2 and newest" bash scripts/test-django.sh || status=1
step "soak: the shop under gunicorn and uvicorn, PostgreSQL, db_worker and RQ, faults and kill -9" bash scripts/soak.sh || status=1
step "the aarch64 wheel: cross-built, repaired, audited, tested under qemu" bash scripts/wheel-aarch64.sh || status=1
step "the musllinux x86_64 wheel: built with zig, repaired, audited, tested on musl" bash scripts/wheel-musllinux.sh || status=1
step "the stand-in's own tests (zentov-pay-sandbox/tests)" standin_suite || status=1
step "the FastAPI and Flask example shops (examples/*/tests)" examples_suite || status=1
step "the documentation: built with warnings as errors, its examples run" bash scripts/docs.sh || status=1
step "pytest on CPython 3.14 and 3.15 (Debian forky chroot)" bash scripts/test-forky.sh || status=1

for v in "${PYTHONS[@]}"; do
  venv=$REPO/.venv-$v
  [ -x "$venv/bin/python" ] || { skip_step "pytest on $v" "no CPython $v found"; continue; }
  version=$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')
  step "pytest on $version against $(basename "$ZENTOV_PAY_WHEEL")" pytest_suite "$venv" "$@" || status=1
done
exit $status
