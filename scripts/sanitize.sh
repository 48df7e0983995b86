#!/usr/bin/env bash
# Builds the extension with ZENTOV_SANITIZE=ON (g++: ASan + UBSan, UBSan
# aborting on the first error) and runs the pytest suite against that build
# under the normal interpreter with the ASan runtime preloaded, on every venv
# that scripts/setup.sh made. Prints each pytest summary and any sanitizer
# report; exits non-zero on a report, a crash or a failed test.
# Usage: bash scripts/sanitize.sh [--one-python] [extra pytest args...]
#   --one-python  only the first venv (the module is one abi3 build for both)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
work=${ZENTOV_SANITIZE_DIR:-$PWD/build-sanitize}
one_python=0
while (($#)); do
  case $1 in
    --one-python) one_python=1 ;;
    *) break ;;
  esac
  shift
done

# The system packages and venvs come from setup.sh (g++, libssl-dev,
# nlohmann-json3-dev, faketime; pytest, hypothesis, django in each venv).
use_venv
venvs=()
for v in "${PYTHONS[@]}"; do
  [ -x "$REPO/.venv-$v/bin/python" ] && venvs+=("$REPO/.venv-$v")
done
((one_python)) && venvs=("$VENV")

asan=$(readlink -f "$(g++ -print-file-name=libasan.so)")
[ -f "$asan" ] || { echo "no ASan runtime found for g++ (libasan)" >&2; exit 1; }

echo "== building the sanitized extension in $work/build"
cmake_configure "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTOV_SANITIZE=ON -DZENTOV_BUILD_TESTS=OFF
cmake_build "$work/build" --target zentov_pay
module="$work/build/zentov_pay.abi3.so"

# Reports go to files (one per process), so a report in a child process that
# a test runs is seen too, even when that test passes.
logs="$work/reports"
export LD_PRELOAD="$asan"
export PYTHONMALLOC=malloc        # Python's own allocations through ASan as well
export PYTHONPATH="$work/build"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"

# Left out: test_clock.py runs children with LD_PRELOAD=libfaketime, which
# cannot share a process with the ASan runtime (alone the runtime refuses to
# start, preloaded together they hang at start-up); browser/ drives Chromium,
# which cannot start with the ASan runtime preloaded.
pytest_args=(-q -p no:cacheprovider --ignore=test_clock.py --ignore=browser)

# sanitized_suite VENV: the suite on one venv; fails on a failed test, a crash or any report.
sanitized_suite() {
  local py=$1/bin/python version imported rc reports
  shift
  version=$("$py" -c 'import sys; print(sys.version.split()[0])')
  rm -rf "$logs" && mkdir -p "$logs"
  imported=$(cd tests && "$py" -c 'import zentov_pay; print(zentov_pay.__file__)')
  if [ "$(readlink -f "$imported")" != "$(readlink -f "$module")" ]; then
    echo "python $version imports $imported, not the sanitized build" >&2
    return 1
  fi
  (cd tests && "$py" -m pytest "${pytest_args[@]}" "$@") 2>&1 | tee "$work/pytest-$version.log"
  rc=${PIPESTATUS[0]}
  grep -qE '(passed|failed|error).* in [0-9.]+s' "$work/pytest-$version.log" ||
    echo "-- no pytest summary: the run crashed (exit $rc)"
  reports=$(ls "$logs" 2>/dev/null | wc -l)
  if ((reports)); then
    echo "-- $reports sanitizer report(s) on $version:"
    for f in "$logs"/*; do echo "---- $f"; cat "$f"; done
    return 1
  fi
  return $rc
}

status=0
for venv in "${venvs[@]}"; do
  step "pytest on $("$venv/bin/python" -V) under ASan + UBSan" sanitized_suite "$venv" "$@" || status=1
done
report_steps "sanitizer summary"
exit $status
