#!/usr/bin/env bash
# The Linux x86_64 musllinux wheel (Alpine, the python:*-alpine images), built
# on this Debian 12 machine, repaired, audited, and tested on a CPython built
# for musl here.
#
# - The module: `zig c++ -target x86_64-linux-musl` (PyPI's ziglang), C++20
#   with zig's libc++ linked in statically, and libcrypto linked in
#   statically: built from Debian 12's OpenSSL source with `zig cc`, with
#   --prefix=/usr --openssldir=/etc/ssl (Alpine's OpenSSL directory), so no
#   path of this machine lands in the wheel. The headers: the musl CPython's
#   (limited API, 3.12) and Debian's nlohmann/json. zig's linker has no
#   --exclude-libs: CMakeLists.txt then hides every symbol but
#   PyInit_zentov_pay with a version script.
# - zig names musl's C library libc.so; musl's own name for it (Alpine's, and
#   the one auditwheel knows) is libc.musl-x86_64.so.1, which patchelf gives
#   the module before `auditwheel repair --plat auto` (expecting $plat), which
#   finds nothing to copy. auditwheel show and abi3audit --strict check the
#   result, and so does this script: the module needs no library but the C
#   library, exports PyInit_zentov_pay alone, holds no path of this machine,
#   and needs no C library symbol that musl 1.2.3 (Debian 12's) lacks, zig's
#   own musl being 1.2.5.
# - The tests run on CPython 3.13 (Debian 13's python3.13 source) built with
#   Debian's musl-gcc (musl 1.2.3) and a zlib of its own; it has no ssl,
#   ctypes or sqlite3, which the test files below do not use. Its threads get
#   1 MiB stacks as in python:*-alpine (-DTHREAD_STACK_SIZE=0x100000: musl's
#   default is 128 KiB, and ulimit -s, which sizes glibc's, changes nothing
#   there), which the script measures. The test tools are PyPI's musllinux or
#   pure wheels, downloaded once and installed offline; libfaketime is built
#   for musl (Debian's source) for tests/test_clock.py.
# Everything built or downloaded once lives in $CACHE/musl
# (/var/cache/zentov-pay/musl), each in a folder named by its versions and
# kept while its recipe (a stamp file) is unchanged: a first run takes about
# 7 minutes more on 2 cores. Leaves the repaired wheel in build-musllinux/dist/.
# Usage: bash scripts/wheel-musllinux.sh [extra pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/archive.sh
use_venv
export PATH="$VENV/bin:$PATH"

ZIG_VERSION=0.15.2
plat=musllinux_1_2_x86_64
build=$REPO/build-musllinux
out=$build/dist
cache=$CACHE/musl

# The module's own test files, natively: the aarch64 run's (see
# scripts/wheel-aarch64.sh), and those it leaves out for their time under
# emulation but for which musl and libc++ make a difference: threads (musl's
# stacks), network faults (musl's sockets and error texts), the JSON
# differential (number and text conversions) and credentials. Left out:
# test_leaks.py (resident-size figures over thousands of calls, a minute:
# the module's leaks are valgrind's step, and musl's allocator keeps memory
# by rules of its own), the type checkers, the stand-in and the browser shop
# (pure Python).
TESTS=(test_binding.py test_create_payment.py test_envelope.py test_query_order.py
  test_results.py test_secrets.py test_surface.py test_transport.py test_verify_callback.py
  test_wheel.py test_clock.py test_properties.py test_threads.py test_network_faults.py
  test_json_differential.py test_credentials.py)
# The test tools those files import, with the specifiers of pyproject.toml's `test` group.
mapfile -t tools < <(python3 -c 'import re, tomllib
group = tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]["test"]
print("\n".join(r for r in group if re.match(r"(pytest|hypothesis|django)\b", r, re.I)))')

apt_install musl-tools nlohmann-json3-dev

# cached DIR RECIPE COMMAND...: unless DIR holds the stamp of RECIPE, fills
# DIR afresh with COMMAND DIR (in a subshell, stopping at its first failure,
# its output in DIR.log, shown when it fails), then stamps it.
cached() {
  local dir=$1 recipe=$2 start=$SECONDS rc
  shift 2
  [ -f "$dir/.zentov-stamp" ] && [ "$(cat "$dir/.zentov-stamp")" = "$recipe" ] && return 0
  echo "== building $(basename "$dir") in $(dirname "$dir") (once)"
  rm -rf "$dir" && mkdir -p "$dir"
  set +e
  (set -e; "$@" "$dir") >"$dir.log" 2>&1
  rc=$?
  set -e
  if ((rc)); then
    tail -n 40 "$dir.log" | sed 's/^/   | /' >&2
    echo "building $dir failed (log: $dir.log)" >&2
    return $rc
  fi
  rm -f "$dir.log"
  echo "$recipe" >"$dir/.zentov-stamp"
  echo "== built $(basename "$dir") in $((SECONDS - start)) s"
}

# zig from PyPI, and `wheel` to patch the built wheel; zig cc and zig c++ for
# musl as one command each (for OpenSSL's Configure and CMake). zig's global
# cache (libc++ and musl's stubs, built once for the target) stays beside it.
zigdir=$cache/zig-$ZIG_VERSION
zig_tools() {
  local dir=$1 zig
  "$VENV/bin/python" -m venv "$dir/venv"
  "$dir/venv/bin/python" -m pip install -q "ziglang==$ZIG_VERSION" wheel
  zig=$(ls "$dir"/venv/lib/python3*/site-packages/ziglang/zig)
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\nexec %s cc -target x86_64-linux-musl "$@"\n' "$zig" >"$dir/bin/musl-zig-cc"
  printf '#!/bin/sh\nexec %s c++ -target x86_64-linux-musl "$@"\n' "$zig" >"$dir/bin/musl-zig-c++"
  chmod +x "$dir"/bin/*
}
cached "$zigdir" "ziglang==$ZIG_VERSION wheel" zig_tools
export ZIG_GLOBAL_CACHE_DIR=$zigdir/cache

# libcrypto.a and OpenSSL's headers for musl, in usr/ of their folder. Only
# libcrypto is built, without the algorithms and formats the module never
# reaches (it hashes with SHA-256 and draws from the DRBG), which saves a
# quarter of the build and a sixth of the module; zig's objects of that
# build are dropped with it.
openssl_tarball=$(orig_tarball openssl bookworm)
openssl_version=$(basename "$openssl_tarball" | sed 's/^openssl_\(.*\)\.orig\.tar\..*/\1/')
ssl=$cache/openssl-$openssl_version-zig-$ZIG_VERSION
openssl_options=(linux-x86_64 no-shared no-module no-legacy no-engine no-tests no-ui-console
  no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-des no-dh no-dsa no-idea no-md4 no-mdc2 no-ocsp
  no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-ts
  no-whirlpool --prefix=/usr --openssldir=/etc/ssl --libdir=lib)
libcrypto() {
  local dir=$1
  mkdir -p "$dir/src" "$dir/usr/include" "$dir/usr/lib"
  tar -xf "$openssl_tarball" -C "$dir/src" --strip-components=1
  cd "$dir/src"
  export ZIG_LOCAL_CACHE_DIR=$dir/src/zig-cache
  ./Configure "${openssl_options[@]}" CC="$zigdir/bin/musl-zig-cc" AR=ar RANLIB=ranlib
  make -j"$(nproc)" build_generated
  make -j"$(nproc)" libcrypto.a
  cp -r include/openssl "$dir/usr/include/"
  rm -f "$dir"/usr/include/openssl/*.in "$dir"/usr/include/openssl/__DECC*
  cp libcrypto.a "$dir/usr/lib/"
  cd / && rm -rf "$dir/src"
}
cached "$ssl" "$(basename "$openssl_tarball") ${openssl_options[*]}" libcrypto

# CPython for musl, built with Debian's musl-gcc behind a wrapper that
# answers --print-multiarch for musl (configure checks the answer against
# the target it finds; gcc gives x86_64-linux-gnu); with a static zlib of its
# own (pip and zipfile need it); no debug information, tests, PGO or pip of
# its own (a venv gets one from ensurepip); 1 MiB thread stacks as in
# python:*-alpine.
python_tarball=$(orig_tarball python3.13 trixie)
zlib_tarball=$(orig_tarball zlib bookworm)
python_version=$(basename "$python_tarball" | sed 's/^python3\.13_\(.*\)\.orig\.tar\..*/\1/')
pydir=$cache/cpython-$python_version-musl-$(dpkg-query -W -f='${Version}' musl)
python=$pydir/bin/python3.13
cpython_options=(CC="$pydir/bin/musl-cc" OPT="-DNDEBUG -O2 -Wall" CFLAGS="-DTHREAD_STACK_SIZE=0x100000")
# Extension modules nothing here imports, left out for the build's time: the
# CJK codecs, libmpdec (decimal falls back to its pure-Python twin), and the
# test modules but _testcapi (the subinterpreter test).
cpython_left_out=(_decimal _multibytecodec _codecs_cn _codecs_hk _codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw
  _testclinic _testclinic_limited _testbuffer _testinternalcapi _testlimitedcapi _testmultiphase
  _testsinglephase _testimportmultiple _testexternalinspection _xxtestfuzz _ctypes_test xxlimited
  xxlimited_35 xxsubtype)
musl_cpython() {
  local dir=$1 src=$1/src module
  mkdir -p "$dir/bin" "$src/zlib" "$src/cpython"
  printf '#!/bin/sh\nfor a; do [ "$a" = --print-multiarch ] && { echo x86_64-linux-musl; exit 0; }; done\nexec musl-gcc "$@"\n' \
    >"$dir/bin/musl-cc"
  chmod +x "$dir/bin/musl-cc"
  tar -xf "$zlib_tarball" -C "$src/zlib" --strip-components=1
  tar -xf "$python_tarball" -C "$src/cpython" --strip-components=1
  cd "$src/zlib"
  CC=musl-gcc CFLAGS="-O2 -fPIC" ./configure --static --prefix="$src/zlib-root"
  make -j"$(nproc)" libz.a
  make install
  cd "$src/cpython"
  export PKG_CONFIG_LIBDIR=$src/zlib-root/lib/pkgconfig
  for module in "${cpython_left_out[@]}"; do export "py_cv_module_$module=n/a"; done
  ./configure --prefix="$dir" --with-ensurepip=no "${cpython_options[@]}"
  make -j"$(nproc)"
  # The test package is not installed; the test modules built are.
  make altinstall TEST_MODULES=no
  cd / && rm -rf "$src"
}
cached "$pydir" "$(basename "$python_tarball") $(basename "$zlib_tarball") ${cpython_options[*]} | ${cpython_left_out[*]}" \
  musl_cpython

# libfaketime for musl, for tests/test_clock.py (ZENTOV_LIBFAKETIME).
faketime_tarball=$(orig_tarball faketime bookworm)
fakedir=$cache/libfaketime-$(basename "$faketime_tarball" | sed 's/^faketime_\(.*\)\.orig\.tar\..*/\1/')-musl
musl_libfaketime() {
  mkdir -p "$1/src"
  tar -xf "$faketime_tarball" -C "$1/src" --strip-components=1
  make -C "$1/src/src" CC=musl-gcc PREFIX=/usr libfaketime.so.1
  mv "$1/src/src/libfaketime.so.1" "$1/"
  rm -rf "$1/src"
}
cached "$fakedir" "$(basename "$faketime_tarball")" musl_libfaketime

# The test tools' wheels (musllinux or pure), then a venv of the musl
# CPython with them, installed offline.
tools_key=$(printf '%s\n' "${tools[@]}" | md5sum | cut -c1-10)
wheels=$cache/wheels-cp313-$plat-$tools_key
venv=$cache/venv-$(basename "$pydir")-$tools_key
download_wheels() {
  "$VENV/bin/python" -m pip download -q -d "$1" --only-binary=:all: --platform "$plat" --implementation cp \
    --python-version 3.13 "${tools[@]}"
}
test_venv() {
  "$python" -m venv "$1"
  "$1/bin/python" -m pip install -q --no-index --find-links "$wheels" "${tools[@]}"
}
cached "$wheels" "${tools[*]}" download_wheels
cached "$venv" "$(cat "$pydir/.zentov-stamp") | $(ls "$wheels" | tr '\n' ' ')" test_venv

# The build. CMake looks for OpenSSL and nlohmann/json only in the folders
# named here (the system's /usr/include is glibc's): nlohmann/json's headers
# and CMake files are copied beside the build; pkg-config finds nothing.
rm -rf "$build"
mkdir -p "$build/root/usr/include" "$build/root/usr/share/cmake" "$build/no-pkgconfig" "$out"
cp -r /usr/include/nlohmann "$build/root/usr/include/"
cp -r /usr/share/cmake/nlohmann_json "$build/root/usr/share/cmake/"
cat >"$build/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER $zigdir/bin/musl-zig-c++)
set(CMAKE_FIND_ROOT_PATH $ssl $build/root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} $build/no-pkgconfig)
EOF

# FindPython wants the interpreter of the headers' version: the 3.13 venv of
# scripts/setup.sh builds, as for the aarch64 wheel (the wheel is abi3 all the same).
build_venv=$REPO/.venv-3.13
[ -x "$build_venv/bin/python" ] || { echo "no $build_venv: scripts/setup.sh makes it from a CPython 3.13" >&2; exit 1; }
echo "== building the abi3 wheel for musl: zig $ZIG_VERSION, OpenSSL $openssl_version, headers of CPython $python_version"
start=$SECONDS
ZIG_LOCAL_CACHE_DIR=$build/zig-cache "$build_venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation \
  -w "$build" -C cmake.define.CMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" \
  -C cmake.define.Python_INCLUDE_DIR="$pydir/include/python3.13" \
  -C cmake.define.Python3_INCLUDE_DIR="$pydir/include/python3.13" \
  -C build-dir="$build/cmake" .
raw=$(ls "$build"/zentov_pay-*-linux_x86_64.whl)
echo "   built in $((SECONDS - start)) s"

echo "== the module names musl's C library libc.musl-x86_64.so.1, not libc.so"
"$zigdir/venv/bin/wheel" unpack -d "$build/unpacked" "$raw" >/dev/null
module=$(ls "$build"/unpacked/zentov_pay-*/zentov_pay.abi3.so)
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '; }
[ "$(needed "$module")" = "libc.so " ] || { echo "zig's module needs: $(needed "$module")" >&2; exit 1; }
patchelf --replace-needed libc.so libc.musl-x86_64.so.1 "$module"
mkdir -p "$build/patched"
"$zigdir/venv/bin/wheel" pack -d "$build/patched" "$(dirname "$module")" >/dev/null

# auditwheel's --plat names only this machine's C library's policies; "auto"
# reads the module's and picks the policy it meets, which must be $plat.
echo "== auditwheel repair --plat auto (expecting $plat)"
auditwheel repair --plat auto -w "$out" "$build"/patched/zentov_pay-*.whl
wheel=$(ls "$out"/zentov_pay-*.whl)
[[ $wheel == *-"$plat".whl ]] || { echo "repaired to $(basename "$wheel"), not $plat" >&2; exit 1; }
echo "== auditwheel show $(basename "$wheel")"
auditwheel show "$wheel"
echo "== abi3audit --strict"
abi3audit --strict --report "$wheel"

echo "== the module's own needs: libraries, exports, musl 1.2.3's symbols, no path of this machine"
"$VENV/bin/python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("zentov_pay.abi3.so", sys.argv[2])' \
  "$wheel" "$build/repaired"
module=$build/repaired/zentov_pay.abi3.so
status=0
[ "$(needed "$module")" = "libc.musl-x86_64.so.1 " ] || { echo "needs: $(needed "$module")" >&2; status=1; }
exports=$(nm -D --defined-only "$module" | awk '{print $3}' | tr '\n' ' ')
[ "$exports" = "PyInit_zentov_pay " ] || { echo "exports more than PyInit_zentov_pay: $exports" >&2; status=1; }
musl=/lib/x86_64-linux-musl/libc.so
musl_version=$({ "$musl" || true; } 2>&1 | sed -n 's/^Version //p')  # its loader's banner; it exits 1
[ "$musl_version" = 1.2.3 ] || { echo "$musl is musl $musl_version, not 1.2.3" >&2; status=1; }
# The interpreter's symbols (Py*, _Py*) are abi3audit's. A weak symbol musl
# lacks (glibc's __cxa_thread_atexit_impl, which libc++ asks for) is null there.
missing=$(comm -23 <(nm -D --undefined-only "$module" | awk '$1 == "U" {print $2}' | grep -v '^_\?Py' | sort -u) \
  <(nm -D --defined-only "$musl" | awk '{print $3}' | sort -u) | tr '\n' ' ')
[ -z "$missing" ] || { echo "needs symbols musl $musl_version does not export: $missing" >&2; status=1; }
weak_missing=$(comm -23 <(nm -D --undefined-only "$module" | awk '$1 == "w" {print $2}' | sort -u) \
  <(nm -D --defined-only "$musl" | awk '{print $3}' | sort -u) | tr '\n' ' ')
echo "   C library symbols needed: $(nm -D --undefined-only "$module" | awk '$1 == "U"' | grep -vc ' _\?Py'), all in" \
  "musl $musl_version; weak ones it lacks, null there: ${weak_missing:-none}"
leaked=$(strings -a "$module" | grep -E "$CACHE|$REPO|/tmp/|/root/" | head -5 || true)
[ -z "$leaked" ] || { echo "paths of this machine in the module: $leaked" >&2; status=1; }
((status == 0)) || exit 1

# What sizes a thread's stack here is CPython's THREAD_STACK_SIZE: the size of
# the mapping that holds a parked thread's stack pointer.
stack=$("$python" - <<'EOF'
import threading, time
parked, release = threading.Event(), threading.Event()
def park():
    parked.set()
    release.wait()
thread = threading.Thread(target=park)
thread.start()
parked.wait()
for _ in range(500):  # until it waits in the kernel: the stack pointer is then in /proc
    fields = open(f"/proc/self/task/{thread.native_id}/syscall").read().split()
    if fields[0] not in ("running", "-1"):
        break
    time.sleep(0.01)
sp = int(fields[-2], 16)
for line in open("/proc/self/maps"):
    low, high = (int(x, 16) for x in line.split()[0].split("-"))
    if low <= sp < high:
        print(high - low)
release.set()
thread.join()
EOF
)
echo "== a thread's stack in the musl CPython: $((stack / 1024)) KiB (its stack size plus musl's thread data)"
((stack >= 1024 * 1024)) || { echo "threads get less than 1 MiB of stack" >&2; exit 1; }

# (pip warns that it has no ssl module: it needs none offline.)
"$venv/bin/python" -m pip install -q --no-index --no-deps --force-reinstall "$wheel" 2> >(grep -v truststore >&2)
echo "== pytest on $("$python" -VV | head -1) (musl $musl_version) against $(basename "$wheel")"
cd tests
ZENTOV_PAY_WHEEL=$wheel ZENTOV_LIBFAKETIME=$fakedir/libfaketime.so.1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "${TESTS[@]}" "$@"
