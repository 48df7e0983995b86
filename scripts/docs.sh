#!/usr/bin/env bash
# The documentation site (docs/): builds the HTML into build-docs/html with warnings as errors and
# every internal reference checked (-W --keep-going -n), runs every Python example with Sphinx's
# doctest builder against a stand-in and the quickstart's shop on 127.0.0.1, and runs the shell
# examples (docs/test_examples.py). Its venv, .venv-docs (or $ZENTOV_DOCS_VENV), holds
# docs/requirements.txt and the three wheels from dist/ (scripts/build-wheels.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

use_venv  # the wheels in dist/
venv=${ZENTOV_DOCS_VENV:-$REPO/.venv-docs}
if [ ! -x "$venv/bin/sphinx-build" ] || [ docs/requirements.txt -nt "$venv/bin/sphinx-build" ]; then
  "$(find_python "${PYTHONS[0]}")" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r docs/requirements.txt
  touch "$venv/bin/sphinx-build"
fi
install_wheels "$venv"

rm -rf build-docs
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ left in docs/quickstart_shop
env -u ZENTOV_PAY_BASE_URL "$venv/bin/sphinx-build" -q -W --keep-going -n -b html -d build-docs/doctrees docs build-docs/html
env -u ZENTOV_PAY_BASE_URL "$venv/bin/sphinx-build" -q -W --keep-going -n -b doctest -d build-docs/doctrees docs build-docs/doctest
env -u ZENTOV_PAY_BASE_URL "$venv/bin/python" -m pytest -q -p no:cacheprovider docs/test_examples.py
