#!/usr/bin/env bash
# Sets up a fresh Debian machine for zentov_pay: system packages, one venv
# per CPython of PYTHONS (scripts/lib.sh) with the build tools
# (requirements-dev.txt) and the test tools (pyproject.toml's dependency
# groups), and the wheels users get (scripts/build-wheels.sh: the repaired
# manylinux abi3 wheel, the pure-Python wheels of the sandbox and the Django
# app) built once and installed in every venv.
# Idempotent; safe to run again. Usage: bash scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

apt_packages=(g++ libssl-dev nlohmann-json3-dev libgtest-dev faketime chromium chromium-driver)
apt_install "${apt_packages[@]}"

venvs=()
for v in "${PYTHONS[@]}"; do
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
  "$venv/bin/python" -m pip install -q --upgrade pip  # 25.1 or newer reads --group
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt --group test --group typing
  venvs+=("$venv")
done
((${#venvs[@]})) || { echo "no CPython of ${PYTHONS[*]} found" >&2; exit 1; }

bash scripts/build-wheels.sh
for venv in "${venvs[@]}"; do
  install_wheels "$venv"
done
echo "== set up: $(echo dist/*.whl)"
