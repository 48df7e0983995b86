#!/usr/bin/env bash
# Sets everything up, then runs every check, one step each (scripts/lib.sh's
# `step`: result and time of each, and the whole, printed at the end). After
# setup (venvs; the wheels users get, built and installed), two lanes run side
# by side:
#   here: the C++ unit tests (g++; clang++ and libc++; Debian 13's
#   nlohmann/json), every source compiled for Windows (mingw-w64), clang-tidy,
#   each fuzzer briefly, the module under valgrind, the sdist round trip (a
#   wheel built from the sdist, audited, smoke-tested), the sandbox wheel
#   without the module, the release artefacts (twine, contents, metadata) and
#   an install of the Django app from a local index with no compiler, the
#   Django app's tests on SQLite and PostgreSQL (scripts/test-django.sh), the
#   soak of a whole deployment at a small size (scripts/soak.sh), the
#   stand-in's own tests, the FastAPI and Flask example shops, the
#   documentation site (built with warnings as errors, its examples run), and
#   last the whole pytest suite on the first CPython against the repaired
#   wheel users get (its audits are in tests/test_wheel.py);
#   in the background: the module built for a free-threaded CPython and tested
#   there, the pytest suite against an ASan/UBSan build, the aarch64 wheel
#   (cross-built, repaired, tested under qemu), the musllinux x86_64 wheel
#   (built with zig, repaired, audited, tested on a CPython built for musl),
#   and the suite on CPython 3.14 and 3.15 (a Debian forky chroot) and on the
#   other CPythons setup found, less the files that run once (ONCE_ONLY).
# A new check is one more `step NAME CMD...` line in either lane. Extra
# arguments go to the pytest runs on this machine's CPythons.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

status=0
trap 'report_steps "result and time per step"' EXIT  # until the lanes start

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

# Two lanes side by side (2 cores): the interpreters and builds other than the
# first CPython's release build (free-threaded, ASan, aarch64 under qemu, musl,
# forky, the other CPythons) run in the background, their output kept in a log shown when they
# end; everything else runs here. They share no venv, build folder or port;
# apt_install takes one lock. Each lane's steps keep their own result and time.
other_platforms() {
  STEPS=()
  local status=0 v
  step "free-threaded CPython 3.13t, PYTHON_GIL=0" bash scripts/free-threaded.sh || status=1
  step "pytest under ASan + UBSan" bash scripts/sanitize.sh --one-python || status=1
  step "the aarch64 wheel: cross-built, repaired, audited, tested under qemu" bash scripts/wheel-aarch64.sh || status=1
  step "the musllinux x86_64 wheel: built with zig, repaired, audited, tested on musl" bash scripts/wheel-musllinux.sh || status=1
  step "pytest on CPython 3.14 and 3.15 (Debian forky chroot): the files that run on every interpreter" bash scripts/test-forky.sh || status=1
  for v in "${PYTHONS[@]:1}"; do
    pytest_on "$v" "the files that run on every interpreter" "${ONCE_ONLY[@]/#/--ignore=}" "$@" || status=1
  done
  printf '%s\n' "${STEPS[@]}" >"$lanes/steps"
  return $status
}
# pytest_on X.Y WHAT [pytest args...]: the suite on .venv-X.Y against the repaired wheel users get.
pytest_on() {
  local v=$1 what=$2 venv=$REPO/.venv-$1 version
  shift 2
  [ -x "$venv/bin/python" ] || { skip_step "pytest on $v" "no CPython $v found"; return 0; }
  version=$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')
  step "pytest on $version against $(basename "$ZENTOV_PAY_WHEEL"): $what" pytest_suite "$venv" "$@"
}

lanes=$(mktemp -d)
echo "== in the background: free-threaded, ASan, aarch64, musl, forky, pytest on ${PYTHONS[*]:1} (log: $lanes/log)"
other_platforms "$@" >"$lanes/log" 2>&1 &
lane_pid=$!
# The background lane's record joins this one's when it ends, whatever ends the run.
join_lane() {
  if [ -n "${lane_pid:-}" ]; then
    wait "$lane_pid" || status=1
    lane_pid=""
    echo "== the background lane"
    cat "$lanes/log"
    [ -f "$lanes/steps" ] && mapfile -t -O "${#STEPS[@]}" STEPS <"$lanes/steps"
    [ -f "$lanes/steps" ] || { STEPS+=("FAIL     -    the background lane (no record: $lanes/log)"); status=1; }
  fi
  rm -rf "$lanes"
}
trap 'join_lane; report_steps "result and time per step"' EXIT

step "C++ unit tests (g++, libstdc++)" cpp_tests || status=1
step "C++ unit tests and the module (clang++, libc++)" bash scripts/libcxx.sh || status=1
step "C++ unit tests against Debian 13's nlohmann/json" bash scripts/nlohmann.sh || status=1
step "every source compiled for Windows x64 (mingw-w64)" bash scripts/mingw.sh || status=1
step "clang-tidy" bash scripts/tidy.sh || status=1
step "fuzzers, ${ZENTOV_FUZZ_SECONDS:-10} s each" bash scripts/fuzz.sh "${ZENTOV_FUZZ_SECONDS:-10}" || status=1
step "valgrind memcheck of every operation" bash scripts/valgrind.sh || status=1
step "the sdist: a wheel built from it, audited, smoke-tested" bash scripts/check-sdist.sh || status=1
step "the sandbox wheel without the module" bash scripts/check-sandbox-wheel.sh || status=1
step "release artefacts checked; zentov-pay-django from a local index, no compiler, smoke-tested" bash scripts/index-install.sh || status=1
step "zentov-pay-django on SQLite and PostgreSQL, Django 5.2 and newest" bash scripts/test-django.sh || status=1
step "soak: the shop under gunicorn and uvicorn, PostgreSQL, db_worker and RQ, faults and kill -9" bash scripts/soak.sh || status=1
step "the stand-in's own tests (zentov-pay-sandbox/tests)" standin_suite || status=1
step "the FastAPI and Flask example shops (examples/*/tests)" examples_suite || status=1
step "the documentation: built with warnings as errors, its examples run" bash scripts/docs.sh || status=1
pytest_on "${PYTHONS[0]}" "the whole suite" "$@" || status=1
join_lane
exit $status
