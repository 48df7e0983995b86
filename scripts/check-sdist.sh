#!/usr/bin/env bash
# Release check: what a user gets from the source distribution.
#   1. builds the sdist (python -m build --sdist),
#   2. checks it holds everything a build needs and no build debris,
#   3. builds the wheel FROM that sdist in a fresh venv (isolated build),
#   4. checks the wheel (tag, extension, stubs, sandbox) and runs abi3audit --strict,
#   5. installs the wheel into fresh CPython 3.12 and 3.13 venvs and runs the
#      sdist's own pytest suite there (tests/sandbox only if Flask installed).
# Needs the system packages of a source build (see README) and PyPI.
# Usage: bash scripts/check-sdist.sh     (CHECK_SDIST_KEEP=1 keeps the work dir)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ROOT=$PWD
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentov-check-sdist.XXXXXX")
mkdir -p "$WORK/logs"

summary=()
failed=0

finish() {
  echo
  echo "== check-sdist summary"
  printf '  %s\n' "${summary[@]}"
  if ((failed)); then
    echo "check-sdist: FAILED (work dir kept: $WORK)"
    exit 1
  fi
  echo "check-sdist: OK"
  [ "${CHECK_SDIST_KEEP:-0}" = 1 ] && echo "work dir: $WORK" || rm -rf "$WORK"
  exit 0
}

# step NAME CMD...: runs CMD with its output in a log; records PASS or FAIL.
step() {
  local name=$1 log
  shift
  log="$WORK/logs/$(tr -c 'A-Za-z0-9._-' '_' <<<"$name").log"
  LAST_LOG=$log
  echo "== $name"
  if "$@" >"$log" 2>&1; then
    summary+=("PASS  $name")
    return 0
  fi
  summary+=("FAIL  $name  (log: $log)")
  failed=1
  tail -n 40 "$log" | sed 's/^/   | /'
  return 1
}

PY312=$(find_python 3.12)
if [ -z "$PY312" ]; then
  summary+=("FAIL  find CPython 3.12 (needed to build)")
  failed=1
  finish
fi

# 1. The sdist, built by a fresh venv holding only the front end and the auditor.
TOOLS="$WORK/tools"
step "tools venv (build, abi3audit) on $("$PY312" -V)" \
  bash -c '"$1" -m venv "$2" && "$2/bin/python" -m pip install -q build "abi3audit>=0.0.9"' _ "$PY312" "$TOOLS" || finish
step "build the sdist" "$TOOLS/bin/python" -m build --sdist --outdir "$WORK/sdist" "$ROOT" || finish
SDIST=$(ls "$WORK"/sdist/*.tar.gz)

# 2. Contents: every file of the source tree that a build or the tests need, and no debris.
expected="$WORK/expected-files.txt"
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$ROOT" ls-files -co --exclude-standard -- \
    pyproject.toml CMakeLists.txt README.md src zentov-pay-sandbox zentov_pay-stubs tests >"$expected"
else
  (cd "$ROOT" && find pyproject.toml CMakeLists.txt README.md src zentov-pay-sandbox zentov_pay-stubs tests \
     -type f ! -path '*/.*' ! -path '*/__pycache__/*' ! -name '*.pyc') >"$expected"
fi
step "sdist holds the build inputs, stubs, sandbox and tests" \
  "$TOOLS/bin/python" scripts/check_sdist_contents.py "$SDIST" "$expected" || true

# 3. The wheel, built from the unpacked sdist (never from the source tree).
mkdir -p "$WORK/unpacked"
tar -xzf "$SDIST" -C "$WORK/unpacked"
SRC=$(ls -d "$WORK"/unpacked/*/)
SRC=${SRC%/}
step "build the wheel from the sdist" "$TOOLS/bin/python" -m build --wheel --outdir "$WORK/wheel" "$SRC" || finish
WHEEL=$(ls "$WORK"/wheel/*.whl)
echo "   $(basename "$WHEEL")"

# 4. The wheel itself.
step "wheel holds the abi3 extension, the stubs and the sandbox" \
  "$TOOLS/bin/python" scripts/check_wheel_contents.py "$WHEEL" || true
step "abi3audit --strict" "$TOOLS/bin/abi3audit" --strict --report "$WHEEL" || true

# 5. The wheel in fresh venvs, tested by the sdist's own test suite.
REQS="$SRC/requirements-dev.txt"
[ -f "$REQS" ] || REQS="$ROOT/requirements-dev.txt"
# (Run under `if`, where set -e is off: each command returns on failure itself.)
run_suite() {
  local py=$1 venv=$2 ignore=()
  "$py" -m venv "$venv" || return 1
  "$venv/bin/python" -m pip install -q -r "$REQS" || return 1
  "$venv/bin/python" -m pip install -q --no-deps "$WHEEL" || return 1
  (cd "$SRC/tests" && "$venv/bin/python" -c \
    'import sys, zentov_pay; print(zentov_pay.__file__); sys.exit(not zentov_pay.__file__.startswith(sys.prefix))') || return 1
  "$venv/bin/python" -c 'import flask' 2>/dev/null || { ignore=(--ignore=sandbox); echo "Flask missing: tests/sandbox skipped"; }
  (cd "$SRC/tests" && ZENTOV_PAY_WHEEL="$WHEEL" "$venv/bin/python" -m pytest -q -p no:cacheprovider "${ignore[@]}")
}
for v in 3.12 3.13; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    summary+=("SKIP  pytest on CPython $v (no interpreter found)")
    continue
  fi
  if step "pytest on $("$py" -V) with the wheel" run_suite "$py" "$WORK/venv-$v"; then
    summary[-1]+="  [$(grep -E '^[0-9]+ (passed|failed)' "$LAST_LOG" | tail -1)]"
  fi
done

finish
