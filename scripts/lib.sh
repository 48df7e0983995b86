# Shared by the scripts in this folder: source it from the repository root
# (each script cd's there first), don't run it.

REPO=$PWD

# The CPython versions everything is built and tested on: setup.sh makes one
# venv each (.venv-X.Y) for those it finds; the first is the one the build
# tools run from.
PYTHONS=(3.12 3.13)

# One change to apt's packages or configuration at a time: CI runs steps side
# by side, and apt-get stops at once when another holds dpkg's lock. Call it in
# a subshell: the lock is held until the subshell ends.
apt_lock() {
  exec 9>"${TMPDIR:-/tmp}/zentov-pay-apt.lock"
  flock 9
}

# The main suite's files that test what does not change with the interpreter:
# the stand-in and the example shop in a browser, the pytest plugin as a shop
# installs it, the stand-in's delivery order, mypy and pyright over the stubs.
# They run once, with the first CPython; every other interpreter runs the rest
# of the suite (the module's own tests) against the same abi3 wheel, with
# `pytest "${ONCE_ONLY[@]/#/--ignore=}"`.
ONCE_ONLY=(browser plugin_user test_sandbox_delivery_order.py test_typing.py test_django_typing.py)

# Installs the Debian packages given that are not installed yet (what is
# missing is read under the lock).
apt_install() (
  apt_lock
  local p missing=() sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "== apt-get install ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
)

# The newest CPython X.Y: pyenv's first, then pythonX.Y on PATH; prints nothing if none.
find_python() {
  local v=$1 root candidate
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
    for candidate in $(ls -d "$root"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V -r); do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  command -v "python$v" 2>/dev/null || true
}

# Sets VENV to the first venv setup.sh made (absolute path; empty when none).
find_venv() {
  local v
  VENV=""
  for v in "${PYTHONS[@]}"; do
    [ -x "$REPO/.venv-$v/bin/python" ] && { VENV=$REPO/.venv-$v; return; }
  done
}

# Whether setup.sh has run to its end: a venv with the build tools, and the
# wheels users get in dist/.
setup_done() {
  find_venv
  [ -n "$VENV" ] && [ -x "$VENV/bin/cmake" ] &&
    ls "$REPO"/dist/zentov_pay-*-manylinux_*.whl "$REPO"/dist/zentov_pay_sandbox-*.whl >/dev/null 2>&1
}

# Runs setup.sh unless it has run, then sets VENV (see find_venv).
use_venv() {
  setup_done || bash "$REPO/scripts/setup.sh"
  find_venv
}

# Steps: `step NAME CMD...` prints "== NAME", runs CMD and records its result
# and time; `skip_step NAME REASON` records a step that could not run;
# `report_steps TITLE` prints the record (scripts call it on exit). With
# STEP_LOG_DIR set, a step's output goes to a log file there instead, and its
# end is shown when the step fails. Returns CMD's exit status: under `set -e`
# call it as `step ... || status=1` (or `|| exit`) to decide what follows.
STEPS=()
step() {
  local name=$1 start=$SECONDS rc=0 log=""
  shift
  echo "== $name"
  if [ -n "${STEP_LOG_DIR:-}" ]; then
    log="$STEP_LOG_DIR/$(tr -c 'A-Za-z0-9._-' '_' <<<"$name").log"
    "$@" >"$log" 2>&1 || rc=$?
    ((rc == 0)) || tail -n 40 "$log" | sed 's/^/   | /'
  else
    "$@" || rc=$?
  fi
  local result="PASS" note=""
  ((rc == 0)) || { result="FAIL"; note="  (exit $rc${log:+; log: $log})"; }
  STEPS+=("$(printf '%s %5d s  %s%s' "$result" $((SECONDS - start)) "$name" "$note")")
  return $rc
}
skip_step() {
  STEPS+=("$(printf 'SKIP %5s    %s  (%s)' - "$1" "$2")")
}
report_steps() {
  echo "== $1"
  printf '  %s\n' "${STEPS[@]}"
  echo "  $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
}

# install_wheels VENV: installs the wheels users get (dist/, built by
# scripts/build-wheels.sh) into VENV, old copies out first: an older
# zentov_pay wheel held the sandbox's files too. The sandbox's dependencies
# come from the index.
install_wheels() {
  local python=$1/bin/python
  "$python" -m pip uninstall -q -y zentov_pay zentov-pay-sandbox zentov-pay-django 2>&1 | grep -v "not installed" || true
  "$python" -m pip install -q "$REPO"/dist/zentov_pay-*-manylinux_*.whl "$REPO"/dist/zentov_pay_sandbox-*.whl \
    "$REPO"/dist/zentov_pay_django-*.whl
}

# cmake_configure BUILD_DIR [cmake args...]: configures this checkout into
# BUILD_DIR with the venv's CMake (3.26 or newer, from PyPI) and Ninja, for
# the venv's Python. Call use_venv first.
cmake_configure() {
  local dir=$1
  shift
  "$VENV/bin/cmake" -S "$REPO" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DPython_EXECUTABLE="$VENV/bin/python" -Wno-unused-cli "$@" >/dev/null
}

# cmake_build BUILD_DIR [--target ...]: builds with one job per core.
cmake_build() {
  local dir=$1
  shift
  "$VENV/bin/cmake" --build "$dir" --parallel "$(nproc)" "$@"
}
