#!/usr/bin/env bash
# The module on a free-threaded CPython: builds free-threaded interpreters
# once into $CACHE (3.13t from trixie's python3.13 source; 3.14t from sid's
# python3.14 when asked for, where the archive serves that source), checks
# that the abi3 module refuses to load there with ImportError, builds the
# module for each interpreter (cp313t) and runs a part of the suite against
# it with the GIL off (PYTHON_GIL=0).
# Usage: bash scripts/free-threaded.sh [VERSION...]   (default: 3.13)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/archive.sh

# build_cpython X.Y SUITE: prints the path of a free-threaded pythonX.Yt,
# building it from SUITE's pythonX.Y source package the first time. Only
# upstream's tarball is used; Debian's patches concern its own packaging.
build_cpython() (
  set -e
  local v=$1 suite=$2 prefix=$CACHE/python$1t tarball
  if [ ! -x "$prefix/bin/python${v}t" ]; then
    apt_install gcc make libssl-dev zlib1g-dev libffi-dev liblzma-dev libbz2-dev libsqlite3-dev >&2
    tarball=$(orig_tarball "python$v" "$suite")
    rm -rf "$prefix" "$prefix.src" && mkdir -p "$prefix.src"
    tar -xf "$tarball" -C "$prefix.src" --strip-components=1
    echo "== building CPython $v (free-threaded) from $(basename "$tarball") into $prefix" >&2
    (cd "$prefix.src" && ./configure -q --disable-gil --prefix="$prefix" --disable-test-modules \
      --with-ensurepip=install >/dev/null &&
      make -s -j"$(nproc)" >/dev/null 2>&1 && make -s altinstall >/dev/null 2>&1) >&2
    rm -rf "$prefix.src"
  fi
  echo "$prefix/bin/python${v}t"
)

# forky's lists are often past their date and name files the archive has
# dropped; sid's are current.
declare -A suite_of=([3.13]=trixie [3.14]=sid)
versions=("$@")
((${#versions[@]})) || versions=(3.13)

# The part of the suite that runs here: the module's own tests, threads,
# faults and leaks included (about a minute alone). Left out: the JSON
# differential test (pure parsing, the same with or without the GIL), the
# credentials tests (a fresh interpreter with Django for each case, all on one
# thread) and the Django, browser, stand-in, clock (faketime), typing and
# wheel tests.
tests=(test_free_threaded.py test_threads.py test_network_faults.py test_leaks.py test_verify_callback.py
  test_envelope.py test_binding.py test_surface.py test_results.py test_create_payment.py
  test_query_order.py test_transport.py)
# Of the block counts over thousands of requests, only the two that build results (create-ok, query-ok)
# run here: each request is a hand-off between the client's thread and the test server's, and beside
# CPU-bound processes a free-threaded interpreter takes seconds where it takes milliseconds alone
# (17 minutes against one). The error paths' counts are the same C++ with or without the GIL and run
# on every interpreter with it; the cheap paths' counts (no request) all run here.
deselect=()  # node ids from the repository root, pytest's rootdir
for id in tests/test_network_faults.py::test_repeated_faults_keep_no_blocks \
  tests/test_network_faults.py::test_repeated_time_outs_keep_no_blocks \
  tests/test_leaks.py::test_refused_connection_keeps_no_blocks \
  "tests/test_leaks.py::test_requests_keep_no_blocks["{query,create}-{invalid-json,detail,missing-data,http-500}"]"; do
  deselect+=(--deselect "$id")
done

use_venv
pythons=()
for v in "${versions[@]}"; do
  start=$SECONDS
  pythons+=("$(build_cpython "$v" "${suite_of[$v]}")")
  [ -x "${pythons[-1]}" ] || { echo "no free-threaded CPython $v" >&2; exit 1; }
  echo "== CPython ${v}t: $("${pythons[-1]}" -VV | head -1) ($((SECONDS - start)) s)"
done

status=0
echo "== the abi3 module (from $(basename "$VENV")) in each free-threaded CPython"
(cd tests && ZENTOV_FREE_THREADED_PYTHONS=$(IFS=:; echo "${pythons[*]}") \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider test_free_threaded.py) || status=1

for python in "${pythons[@]}"; do
  tag=$("$python" -c 'import sys; print("%d.%dt" % sys.version_info[:2])')
  venv=$CACHE/venv-$tag
  if [ ! -x "$venv/bin/pytest" ]; then
    "$python" -m venv "$venv"
    # Binary wheels only: newer Hypothesis releases have no cpXYt wheel and
    # would compile their native part (Rust) from source.
    "$venv/bin/python" -m pip install -q --only-binary=:all: pytest hypothesis django
  fi
  build=build-free-threaded-$tag
  echo "== the module built for CPython $tag, pytest with PYTHON_GIL=0"
  cmake_configure "$build" -DZENTOV_BUILD_TESTS=OFF -DPython_EXECUTABLE="$python"
  cmake_build "$build" --target zentov_pay >/dev/null
  (cd tests && PYTHON_GIL=0 PYTHONPATH="$REPO/$build" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    "${tests[@]}" "${deselect[@]}") || status=1
done
exit $status
