#!/usr/bin/env bash
# The sandbox's pure-Python wheel in a fresh venv WITHOUT the zentov_pay
# module (nor a compiler's help): it installs with its dependencies from the
# index, serves a page on 127.0.0.1, and its demo explains what is missing.
# Needs dist/ from scripts/build-wheels.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
wheel=$(ls "$REPO"/dist/zentov_pay_sandbox-*-py3-none-any.whl)
py=$(find_python "${PYTHONS[0]}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zentov-sandbox-alone.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
(cd "$work" && "$work/venv/bin/python" "$REPO/scripts/check_sandbox_alone.py")
