#!/usr/bin/env bash
# What a release uploads, checked, then installed the way users will install it:
#   1. the sdists of the three distributions (the module's is only packed
#      here: scripts/check-sdist.sh builds and audits a wheel from it), and a
#      wheel built from each pure-Python sdist;
#   2. `twine check --strict` on the three wheels of dist/ and the three sdists;
#   3. wheel contents and metadata (scripts/index_smoke/check_artefacts.py:
#      each wheel holds its package's files and nothing else, licence, URLs,
#      classifiers PyPI knows, the app's requirement of the module, a
#      CHANGELOG.md entry; the sdists' wheels hold what dist/'s hold);
#   4. a PEP 503 "simple" index of those wheels and sdists on 127.0.0.1;
#   5. a fresh venv whose PATH holds no compiler: `pip install
#      zentov-pay-django` from that index, PyPI for Django and the rest; pip's
#      report shows zentov_pay installed from the manylinux wheel of the local
#      index (not built from its sdist, which the index also serves) and no
#      stand-in;
#   6. `zentov-pay-django[testing]` on top: the stand-in from the local index,
#      pytest and pytest-django;
#   7. a smoke test (scripts/index_smoke/shop_smoke.py): a throw-away Django
#      project migrated on SQLite, the stand-in started by `zentov-sandbox
#      serve`, a payment started, paid with `zentov-sandbox pay`, its signed
#      callback received by the notify view behind a WSGI server on 127.0.0.1,
#      and the payment paid;
#   8. a shop's own tests as the README's recipe writes them, under pytest
#      with the stand-in's fixture and pytest-django's live server.
# The tools (build, twine, trove-classifiers) live in .venv-release, made here.
# Needs dist/ (scripts/build-wheels.sh, run by setup) and PyPI.
# Usage: bash scripts/index-install.sh     (INDEX_INSTALL_KEEP=1 keeps the work dir)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_venv  # dist/: the wheels users get

PY=$(find_python "${PYTHONS[0]}")
[ -n "$PY" ] || { echo "index-install: no CPython ${PYTHONS[0]} found" >&2; exit 1; }
TOOLS=$REPO/.venv-release
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zentov-index-install.XXXXXX")
HERE=$REPO/scripts/index_smoke
index_pid=""
finish() {
  local rc=$?
  trap - EXIT
  [ -n "$index_pid" ] && kill "$index_pid" 2>/dev/null && wait "$index_pid" 2>/dev/null
  report_steps "index-install"
  if ((rc)) || [ "${INDEX_INSTALL_KEEP:-0}" = 1 ]; then echo "work dir kept: $WORK"; else rm -rf "$WORK"; fi
  exit $rc
}
trap finish EXIT

# The build backends too: the sdists and their wheels build here without isolation, which saves a
# fresh build environment per build (half a minute on this machine).
tools() {
  [ -x "$TOOLS/bin/python" ] || "$PY" -m venv "$TOOLS"
  "$TOOLS/bin/python" -m pip install -q --upgrade build twine trove-classifiers packaging \
    "setuptools>=77" "scikit-build-core>=0.10"
}
# The module's sdist; each pure-Python project's sdist, and its wheel built from that sdist
# (`python -m build` without --sdist or --wheel builds the wheel from the sdist it made).
# All are built from a copy of the files git shows (tracked, or untracked and not ignored), as a
# fresh clone holds them, and nothing is written into the tree: scikit-build-core walks every file
# below the project, the venvs' and build folders' hundreds of thousands included, which takes a
# minute here; the copy takes a second.
sdists() {
  local log=$WORK/build.log project tree=$REPO
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    tree=$WORK/tree
    mkdir -p "$tree"
    git ls-files -z -co --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$tree" || return
  fi
  {
    "$TOOLS/bin/python" -m build --no-isolation --sdist --outdir "$WORK/sdist" "$tree" &&
      for project in zentov-pay-sandbox zentov-pay-django; do
        "$TOOLS/bin/python" -m build --no-isolation --outdir "$WORK/pure" "$tree/$project" || return
      done
  } >"$log" 2>&1 || { tail -n 40 "$log"; return 1; }
  mv "$WORK"/pure/*.tar.gz "$WORK/sdist/" && (cd "$WORK" && ls sdist/* pure/*) | sed 's/^/   /'
}
step "tools: build, twine, trove-classifiers, the build backends in .venv-release" tools || exit
step "the three sdists; a wheel from each pure-Python one" sdists || exit
status=0  # the checks of the artefacts do not stop the install below
step "twine check --strict, every wheel and sdist" \
  "$TOOLS/bin/python" -m twine check --strict "$REPO"/dist/*.whl "$WORK"/sdist/*.tar.gz || status=1
step "wheel contents and metadata" \
  "$TOOLS/bin/python" "$HERE/check_artefacts.py" "$REPO" "$REPO/dist" "$WORK/sdist" "$WORK/pure" || status=1

# The index: dist/'s wheels and the sdists, as PyPI will hold them.
start_index() {
  local waited=0
  "$TOOLS/bin/python" "$HERE/simple_index.py" "$WORK/index" "$REPO"/dist/*.whl "$WORK"/sdist/*.tar.gz \
    >"$WORK/index.out" &
  index_pid=$!
  until grep -q '^index at ' "$WORK/index.out"; do  # its first line, once it listens
    kill -0 "$index_pid" 2>/dev/null && ((waited++ < 300)) || { cat "$WORK/index.out"; return 1; }
    sleep 0.1
  done
  INDEX=$(sed -n 's/^index at //p' "$WORK/index.out")
  echo "   $INDEX: $(cd "$WORK/index/simple" && echo */)"
}
step "a PEP 503 index on 127.0.0.1" start_index || exit

# The user's machine: a fresh venv, and a PATH of its bin and a scratch bin, which stays empty
# (pip, Django and the stand-in run no other program) and so holds no compiler;
# no pip configuration but the command line's; the machine's proxies and certificate authorities
# kept, for PyPI.
"$PY" -m venv "$WORK/venv"
mkdir -p "$WORK/bin" "$WORK/home"
user=(env -i "PATH=$WORK/venv/bin:$WORK/bin" "HOME=$WORK/home" LANG=C.UTF-8 "TMPDIR=${TMPDIR:-/tmp}"
      PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 "PIP_CACHE_DIR=$("$PY" -m pip cache dir 2>/dev/null || echo "$WORK/pip-cache")"
      "no_proxy=127.0.0.1,localhost${no_proxy:+,$no_proxy}")
for v in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY PIP_CERT SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE; do
  [ -n "${!v:-}" ] && user+=("$v=${!v}")
done
pip_install() {  # pip_install REPORT REQUIREMENT
  "${user[@]}" python -m pip install -q --report "$1" --index-url "$INDEX" \
    --extra-index-url https://pypi.org/simple "$2"
}
install_app() {
  "${user[@]}" python -c 'import shutil, sys
found = {c: shutil.which(c) for c in ("cc", "c++", "gcc", "g++", "clang", "clang++")}
sys.exit(f"a compiler on PATH: {found}" if any(found.values()) else None)' &&
    echo "   $("${user[@]}" python -m pip --version | cut -d' ' -f1-2), no compiler on PATH" &&
    pip_install "$WORK/report-app.json" zentov-pay-django &&
    "$TOOLS/bin/python" "$HERE/check_install_report.py" "$WORK/report-app.json" "$INDEX" "$REPO/dist" \
      zentov-pay,zentov-pay-django zentov-pay-sandbox &&
    "${user[@]}" python -m pip check
}
step "pip install zentov-pay-django from the index, no compiler" install_app || exit

# A shop's development and test venv: the app's `testing` extra brings the stand-in (from the index).
install_testing() {
  pip_install "$WORK/report-testing.json" "zentov-pay-django[testing]" &&
    "$TOOLS/bin/python" "$HERE/check_install_report.py" "$WORK/report-testing.json" "$INDEX" "$REPO/dist" \
      zentov-pay-sandbox &&
    "${user[@]}" python -m pip check
}
step "pip install \"zentov-pay-django[testing]\": the stand-in, pytest, pytest-django" install_testing || exit
step "smoke test: migrate, start a payment, pay it on the stand-in, the signed callback" \
  "${user[@]}" python "$HERE/shop_smoke.py" "$WORK" || exit
shop_tests() {
  cp "$HERE/shop_tests.py" "$WORK/shop/test_checkout.py" &&
    (cd "$WORK/shop" && "${user[@]}" DJANGO_SETTINGS_MODULE=shopsite.settings \
      python -m pytest -q -p no:cacheprovider test_checkout.py)
}
step "a shop's own tests: the stand-in's fixture and pytest-django's live server" shop_tests || exit
echo "== files the local index served: $(grep -o '[^/ ]*\.\(whl\|tar\.gz\)' "$WORK/index/requests.log" | sort -u | tr '\n' ' ')"
exit $status
