#!/usr/bin/env bash
# The Linux aarch64 wheel: cross-compiled on this x86_64 Debian 12 machine,
# repaired, audited, and tested under qemu-user in an arm64 chroot.
#
# - Built with Debian 12's cross g++ 12 against Debian 12's arm64 glibc 2.36
#   and OpenSSL 3.0 (libssl-dev:arm64, multiarch), so that the repaired
#   wheel needs no newer glibc and libstdc++ than the x86_64 one and gets the
#   same manylinux_2_34 policy. The limited-API headers are the same on every
#   architecture; only pyconfig.h is not: the aarch64 one comes from the
#   test chroot's libpython3.13-dev (Debian 13, arm64), with its 3.13 headers.
# - auditwheel repair (to manylinux_2_34_aarch64) copies the arm64
#   libcrypto into the wheel; auditwheel show and abi3audit --strict check it.
# - Under qemu, in a Debian 13 arm64 chroot with its python3.13, the suite's
#   files whose figures do not depend on native speed run against the
#   installed wheel (see TESTS below), with Hypothesis's "emulated" profile
#   (tests/conftest.py), which lifts only the too_slow health check and the
#   deadline: emulation runs everything some ten times slower.
# Leaves the repaired wheel in build-aarch64/dist/. Needs root (chroot, binfmt).
# Usage: bash scripts/wheel-aarch64.sh [extra pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/chroot.sh
use_venv
export PATH="$VENV/bin:$PATH"

plat=manylinux_2_34_aarch64
build=$REPO/build-aarch64
out=$build/dist
root=$CHROOT_CACHE/chroot-trixie-arm64

# Left out under emulation, each for its speed, not its platform:
#   test_threads.py        16 threads against a busy server: minutes per case under qemu;
#   test_leaks.py          RSS over thousands of calls and 100 MB bodies;
#   test_network_faults.py slow-drip and stalled-peer cases, 100 MB bodies;
#   test_json_differential.py  1500 generated documents through two readers;
#   test_credentials.py    a fresh interpreter with Django per case: two thirds of
#                          these files' time natively, tens of minutes under qemu;
#   test_typing.py         mypy and pyright, not the module;
#   browser/, plugin_user/  the stand-in and the shop: pure Python, tested on x86_64
#                          (the stand-in's own tests live in zentov-pay-sandbox/tests).
TESTS=(test_binding.py test_create_payment.py test_envelope.py test_query_order.py
  test_results.py test_secrets.py test_surface.py test_transport.py test_verify_callback.py
  test_wheel.py test_clock.py test_properties.py)

(apt_lock && { dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64; })
apt_install g++-aarch64-linux-gnu libssl-dev:arm64 nlohmann-json3-dev
make_chroot "$root" arm64 trixie libstdc++6,libfaketime,python3.13,python3.13-venv,libpython3.13-dev 3.13 \
  "pytest>=8" "hypothesis>=6" "django>=5" "flask>=3" "waitress>=3" "abi3audit>=0.0.9" "auditwheel>=6"

# FindPython wants the interpreter of the headers' version: the 3.13 venv
# of scripts/setup.sh builds (the wheel is abi3 all the same).
build_venv=$REPO/.venv-3.13
[ -x "$build_venv/bin/python" ] || { echo "no $build_venv: scripts/setup.sh makes it from a CPython 3.13" >&2; exit 1; }
rm -rf "$build"
mkdir -p "$build/include" "$out"
cp -r "$root"/usr/include/python3.13/. "$build/include/"
cp "$root"/usr/include/aarch64-linux-gnu/python3.13/pyconfig.h "$build/include/pyconfig.h"
cat >"$build/toolchain.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# FindOpenSSL asks pkg-config first: it must answer for arm64, not for this machine.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
EOF

echo "== cross-building the abi3 wheel for aarch64 (g++ $(aarch64-linux-gnu-g++ -dumpversion), headers of CPython 3.13)"
# _PYTHON_HOST_PLATFORM names the wheel's platform; without build isolation
# (the venvs have scikit-build-core, CMake and Ninja), as an isolated build
# environment would fetch the aarch64 CMake for it too.
_PYTHON_HOST_PLATFORM=linux-aarch64 "$build_venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$build" \
  -C cmake.define.CMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" \
  -C cmake.define.Python_INCLUDE_DIR="$build/include" \
  -C cmake.define.Python3_INCLUDE_DIR="$build/include" \
  -C build-dir="$build/cmake" .
raw=$(ls "$build"/zentov_pay-*-linux_aarch64.whl)

# auditwheel's --plat names only this machine's architecture; "auto" reads
# the wheel's and picks the oldest policy it meets, which must be $plat.
echo "== auditwheel repair --plat auto (expecting $plat)"
auditwheel repair --plat auto -w "$out" "$raw"
wheel=$(ls "$out"/zentov_pay-*.whl)
[[ $wheel == *-"$plat".whl ]] || { echo "repaired to $(basename "$wheel"), not $plat" >&2; exit 1; }
echo "== auditwheel show $(basename "$wheel")"
auditwheel show "$wheel"
echo "== abi3audit --strict"
abi3audit --strict --report "$wheel"

foreign_pip_install "$root" arm64 3.13 --no-deps "$wheel"
echo "== pytest under qemu-aarch64 on $(in_chroot "$root" 'python3.13 -V') against $(basename "$wheel")"
in_chroot "$root" "cd /src/tests && ZENTOV_PAY_WHEEL=/src/build-aarch64/dist/$(basename "$wheel") \
  /opt/venv-3.13/bin/python -m pytest -q -p no:cacheprovider --hypothesis-profile=emulated ${TESTS[*]} $*"
