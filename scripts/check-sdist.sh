#!/usr/bin/env bash
# Release check: what a user gets from the source distribution.
#   1. builds the sdist (python -m build --sdist),
#   2. checks it holds everything a build needs and no build debris,
#   3. builds the wheel FROM that sdist in a fresh venv (isolated build),
#   4. audits that wheel with tests/test_wheel.py (tag, contents, abi3audit
#      --strict), the audits the suite runs on the repaired wheel,
#   5. installs the wheel into a fresh venv of each CPython of PYTHONS and
#      runs a smoke test there (scripts/smoke_test.py). The whole suite runs
#      against the repaired wheel users get (scripts/run-tests.sh), not again here.
# Needs the system packages of a source build (see README) and PyPI.
# Usage: bash scripts/check-sdist.sh     (CHECK_SDIST_KEEP=1 keeps the work dir)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ROOT=$PWD
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentov-check-sdist.XXXXXX")
export STEP_LOG_DIR="$WORK/logs"
mkdir -p "$STEP_LOG_DIR"
failed=0

finish() {
  echo
  report_steps "check-sdist summary"
  if ((failed)); then
    echo "check-sdist: FAILED (work dir kept: $WORK)"
    exit 1
  fi
  echo "check-sdist: OK"
  [ "${CHECK_SDIST_KEEP:-0}" = 1 ] && echo "work dir: $WORK" || rm -rf "$WORK"
  exit 0
}

PY=$(find_python "${PYTHONS[0]}")
if [ -z "$PY" ]; then
  skip_step "build" "no CPython ${PYTHONS[0]} found"
  failed=1
  finish
fi

# 1. The sdist, built by a fresh venv holding only the front end and the auditor.
TOOLS="$WORK/tools"
step "tools venv (build, the test group) on $("$PY" -V)" \
  bash -c '"$1" -m venv "$2" && "$2/bin/python" -m pip install -q --upgrade pip &&
    "$2/bin/python" -m pip install -q build --group "$3/pyproject.toml:test"' _ "$PY" "$TOOLS" "$ROOT" \
  || { failed=1; finish; }
step "build the sdist" "$TOOLS/bin/python" -m build --sdist --outdir "$WORK/sdist" "$ROOT" || { failed=1; finish; }
SDIST=$(ls "$WORK"/sdist/*.tar.gz)

# 2. Contents: every file of the source tree that a build or the tests need, and no debris.
expected="$WORK/expected-files.txt"
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$ROOT" ls-files -co --exclude-standard -- \
    pyproject.toml CMakeLists.txt README.md src zentov_pay-stubs tests >"$expected"
else
  (cd "$ROOT" && find pyproject.toml CMakeLists.txt README.md src zentov_pay-stubs tests \
     -type f ! -path '*/.*' ! -path '*/__pycache__/*' ! -name '*.pyc') >"$expected"
fi
step "sdist holds the build inputs, stubs and tests" \
  "$TOOLS/bin/python" scripts/check_sdist_contents.py "$SDIST" "$expected" || failed=1

# 3. The wheel, built from the unpacked sdist (never from the source tree).
mkdir -p "$WORK/unpacked"
tar -xzf "$SDIST" -C "$WORK/unpacked"
SRC=$(ls -d "$WORK"/unpacked/*/)
SRC=${SRC%/}
step "build the wheel from the sdist" "$TOOLS/bin/python" -m build --wheel --outdir "$WORK/wheel" "$SRC" ||
  { failed=1; finish; }
WHEEL=$(ls "$WORK"/wheel/*.whl)
echo "   $(basename "$WHEEL")"

# 4. The wheel itself, installed in the tools venv for tests/test_wheel.py.
audit() {
  "$TOOLS/bin/python" -m pip install -q --no-deps "$WHEEL" &&
    (cd "$ROOT/tests" && ZENTOV_PAY_WHEEL=$WHEEL "$TOOLS/bin/python" -m pytest -q -p no:cacheprovider test_wheel.py)
}
step "the wheel's audits (tests/test_wheel.py)" audit || failed=1

# 5. The wheel in fresh venvs, smoke-tested.
VERSION=$(sed -n 's/^Version: //p' "$SRC/PKG-INFO")
smoke() {
  local py=$1 venv=$2
  "$py" -m venv "$venv" && "$venv/bin/python" -m pip install -q --no-deps "$WHEEL" &&
    (cd "$WORK" && "$venv/bin/python" "$ROOT/scripts/smoke_test.py" "$VERSION")
}
for v in "${PYTHONS[@]}"; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    skip_step "smoke test on CPython $v" "no interpreter found"
    continue
  fi
  step "smoke test on $("$py" -V) with the wheel" smoke "$py" "$WORK/venv-$v" || failed=1
done

finish
