#!/usr/bin/env bash
# Sets up a fresh Debian machine for zentov_pay: system packages, one venv
# per CPython (3.12 and 3.13), one abi3 wheel built once and installed in both.
# Idempotent; safe to run again. Usage: bash scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

apt_packages=(g++ libssl-dev nlohmann-json3-dev libgtest-dev faketime chromium chromium-driver)
apt_install "${apt_packages[@]}"

built_wheel=""
for v in 3.12 3.13; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    echo "== no python$v found; skipping it"
    continue
  fi
  venv=".venv-$v"
  if [ ! -x "$venv/bin/python" ]; then
    echo "== creating $venv with $py"
    "$py" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  if [ -z "$built_wheel" ]; then
    echo "== building the abi3 wheel with $venv"
    rm -rf dist
    "$venv/bin/python" -m pip wheel -q --no-deps -w dist .
    built_wheel=$(ls dist/zentov_pay-*.whl)
  fi
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$built_wheel"
done
[ -n "$built_wheel" ] || { echo "no CPython 3.12 or newer found" >&2; exit 1; }
echo "== set up: $built_wheel"
