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
check_sdist_contents() {
  "$TOOLS/bin/python" - "$SDIST" "$expected" <<'EOF'
import sys, tarfile
sdist, expected_list = sys.argv[1], sys.argv[2]
with tarfile.open(sdist) as tf:
    names = {m.name.split("/", 1)[1] for m in tf.getmembers() if m.isfile() and "/" in m.name}
expected = {line for line in open(expected_list).read().splitlines() if line}
required = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md",
            "zentov_pay-stubs/__init__.pyi", "zentov-pay-sandbox/zentov_pay_sandbox/__init__.py", "tests/conftest.py"}
problems = [f"missing: {n}" for n in sorted((expected | required) - names)]
if not any(n.startswith("src/") and n.endswith(".cpp") for n in names):
    problems.append("missing: the C++ sources under src/")
debris = ("build", "dist/", ".venv", ".git/", ".pytest_cache/", ".hypothesis/")
problems += [f"debris: {n}" for n in sorted(names)
             if n.startswith(debris) or "__pycache__/" in n or n.endswith((".so", ".pyc", ".whl", "CMakeCache.txt"))]
print(f"{len(names)} files in {sdist.rsplit('/', 1)[-1]}, {len(expected)} expected from the source tree")
print("\n".join(problems) or "contents OK")
sys.exit(1 if problems else 0)
EOF
}
step "sdist holds the build inputs, stubs, sandbox and tests" check_sdist_contents || true

# 3. The wheel, built from the unpacked sdist (never from the source tree).
mkdir -p "$WORK/unpacked"
tar -xzf "$SDIST" -C "$WORK/unpacked"
SRC=$(ls -d "$WORK"/unpacked/*/)
SRC=${SRC%/}
step "build the wheel from the sdist" "$TOOLS/bin/python" -m build --wheel --outdir "$WORK/wheel" "$SRC" || finish
WHEEL=$(ls "$WORK"/wheel/*.whl)
echo "   $(basename "$WHEEL")"

# 4. The wheel itself.
check_wheel_contents() {
  "$TOOLS/bin/python" - "$WHEEL" <<'EOF'
import sys, zipfile
wheel = sys.argv[1]
names = set(zipfile.ZipFile(wheel).namelist())
problems = []
if "-cp312-abi3-" not in wheel.rsplit("/", 1)[-1]:
    problems.append("tag is not cp312-abi3")
for n in ("zentov_pay.abi3.so", "zentov_pay-stubs/__init__.pyi", "zentov_pay_sandbox/__init__.py"):
    if n not in names:
        problems.append(f"missing: {n}")
problems += [f"unexpected: {n}" for n in sorted(names) if n.startswith(("src/", "tests/", "build/"))]
print("\n".join(sorted(names)))
print("\n".join(problems) or "contents OK")
sys.exit(1 if problems else 0)
EOF
}
step "wheel holds the abi3 extension, the stubs and the sandbox" check_wheel_contents || true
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
