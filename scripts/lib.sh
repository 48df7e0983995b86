# Shared by the scripts in this folder: source it from the repository root
# (each script cd's there first), don't run it.

REPO=$PWD

# Installs the Debian packages given that are not installed yet.
apt_install() {
  local p missing=() sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "== apt-get install ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
}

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

# Sets VENV to the first venv scripts/setup.sh made (absolute path), running
# setup first when there is none yet or it lacks the build tools.
use_venv() {
  VENV=$(ls -d "$REPO"/.venv-3.* 2>/dev/null | head -1 || true)
  if [ -z "$VENV" ] || [ ! -x "$VENV/bin/cmake" ]; then
    bash "$REPO/scripts/setup.sh"
    VENV=$(ls -d "$REPO"/.venv-3.* | head -1)
  fi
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
