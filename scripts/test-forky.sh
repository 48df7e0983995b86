#!/usr/bin/env bash
# The pytest suite on CPython 3.14 and 3.15 (Debian forky's python3.14 and
# python3.15), in an amd64 forky chroot, against the x86_64 wheels in dist/
# (scripts/build-wheels.sh) installed in a venv per version: the same abi3
# wheel that 3.12 and 3.13 test on this machine. The files that do not depend
# on the interpreter (ONCE_ONLY in scripts/lib.sh: browser, plugin, stand-in,
# type checkers) run once, on the first CPython, and are left out here. Needs
# root (chroot).
# Usage: bash scripts/test-forky.sh [extra pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/chroot.sh

root=$CHROOT_CACHE/chroot-forky-amd64
pythons="3.14 3.15"
# The test tools: pyproject.toml's dependency groups test and typing (no build tools).
mapfile -t tools < <(python3 -c 'import tomllib; g = tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]
print("\n".join(g["test"] + g["typing"]))')
make_chroot "$root" amd64 forky libstdc++6,libfaketime,python3.14,python3.14-venv,python3.15,python3.15-venv \
  "$pythons" "${tools[@]}"

wheel=$(basename dist/zentov_pay-*-manylinux_*.whl)
wheels="/src/dist/$wheel $(cd dist && printf '/src/dist/%s ' zentov_pay_sandbox-*.whl zentov_pay_django-*.whl)"
# The versions run side by side, one per core, each into its own log, shown in turn.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
for v in $pythons; do
  (
    echo "== pytest on $(in_chroot "$root" "python$v -VV | head -1") (forky chroot) against $wheel"
    in_chroot "$root" "
      /opt/venv-$v/bin/python -m pip install -q --force-reinstall --no-deps $wheels &&
      cd /src/tests && ZENTOV_PAY_WHEEL=/src/dist/$wheel /opt/venv-$v/bin/python -m pytest -q -p no:cacheprovider ${ONCE_ONLY[*]/#/--ignore=} $*"
  ) >"$logs/$v" 2>&1 &
done
status=0
for v in $pythons; do
  wait -n || status=$?
done
for v in $pythons; do
  cat "$logs/$v"
done
exit $status
