#!/usr/bin/env bash
# Release check: what a user gets from the source distribution.
#   1. builds the sdist (python -m build --sdist),
#   2. checks it holds everything a build needs and no build debris,
#   3. builds the wheel FROM that sdist in a fresh venv (isolated build),
#   4. checks the wheel (tag, extension, stubs) and runs abi3audit --strict,
#   5. installs the wheel into fresh CPython 3.12 and 3.13 venvs and runs a
#      smoke test there (scripts/smoke_test.py). The whole suite runs against
#      the repaired wheel users get (scripts/run-tests.sh), not again here.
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
    pyproject.toml CMakeLists.txt README.md src zentov_pay-stubs tests >"$expected"
else
  (cd "$ROOT" && find pyproject.toml CMakeLists.txt README.md src zentov_pay-stubs tests \
     -type f ! -path '*/.*' ! -path '*/__pycache__/*' ! -name '*.pyc') >"$expected"
fi
step "sdist holds the build inputs, stubs and tests" \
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
step "wheel holds the abi3 extension and the stubs" \
  "$TOOLS/bin/python" scripts/check_wheel_contents.py "$WHEEL" || true
step "abi3audit --strict" "$TOOLS/bin/abi3audit" --strict --report "$WHEEL" || true

# 5. The wheel in fresh venvs, smoke-tested.
VERSION=$(sed -n 's/^Version: //p' "$SRC/PKG-INFO")
smoke() {
  local py=$1 venv=$2
  "$py" -m venv "$venv" && "$venv/bin/python" -m pip install -q --no-deps "$WHEEL" &&
    (cd "$WORK" && "$venv/bin/python" "$ROOT/scripts/smoke_test.py" "$VERSION")
}
for v in 3.12 3.13; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    summary+=("SKIP  smoke test on CPython $v (no interpreter found)")
    continue
  fi
  step "smoke test on $("$py" -V) with the wheel" smoke "$py" "$WORK/venv-$v" || true
done

finish
