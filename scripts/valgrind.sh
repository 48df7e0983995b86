#!/usr/bin/env bash
# Runs a short loop of every operation, success and error paths, under
# valgrind --leak-check=full (PYTHONMALLOC=malloc, so Python's allocations are
# seen too) and fails when a "definitely lost" block was allocated through
# zentov_pay.abi3.so itself (the rule is in valgrind_report.py). Leaks of the interpreter
# itself are not counted.
# Usage: bash scripts/valgrind.sh [dir holding a zentov_pay build to test instead of the installed one]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
work=${ZENTOV_VALGRIND_DIR:-$PWD/build-valgrind}
mkdir -p "$work"

apt_install valgrind
use_venv
py="$VENV/bin/python"
[ -n "${1:-}" ] && export PYTHONPATH="$(readlink -f "$1")"

echo "== valgrind --leak-check=full on $($py -c 'import sys; print(sys.version.split()[0])')"
rm -f "$work/valgrind.xml"
rc=0
(cd /tmp && env -u DJANGO_SETTINGS_MODULE -u IS_LAN PYTHONMALLOC=malloc \
  valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --xml=yes --xml-file="$work/valgrind.xml" --num-callers=40 \
  "$py" "$REPO/scripts/valgrind_driver.py" "$REPO") || rc=$?
[ "$rc" -eq 0 ] || { echo "the driver failed under valgrind (exit $rc)" >&2; exit 1; }

"$py" scripts/valgrind_report.py "$work/valgrind.xml"
