#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan + UBSan) and runs
# each for the given number of seconds (default 60), starting from the seed
# corpora in fuzz/corpus/<target>/. Prints the executions per target; exits
# non-zero when any target finds a crash or a failed property (the input is
# kept under $ZENTOV_FUZZ_DIR/artifacts/<target>/).
# Usage: bash scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
seconds=${1:-60}
work=${ZENTOV_FUZZ_DIR:-$PWD/build-fuzz}

# Tools: clang with its runtimes (libFuzzer, ASan, UBSan), the core's libraries.
apt_packages=(clang libclang-rt-dev libssl-dev nlohmann-json3-dev)
apt_install "${apt_packages[@]}"
use_venv

echo "== building the fuzzers in $work/build"
cmake_configure "$work/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZENTOV_BUILD_MODULE=OFF -DZENTOV_BUILD_TESTS=OFF -DZENTOV_BUILD_FUZZERS=ON
cmake_build "$work/build"
# Every target fuzz/CMakeLists.txt defines.
targets=()
for f in "$work"/build/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done

# fuzz_target NAME: runs one target; prints its executions, and the end of its log on a failure.
fuzz_target() {
  local t=$1 rc=0 execs extra=()
  [ "$t" = amount_text ] && extra=(-max_len=8)
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  local log="$work/$t.log"
  # The first corpus folder collects new inputs; the seeds in fuzz/corpus are only read.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$work/build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" "${extra[@]}" \
    "$work/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "   ${execs:-?} executions"
  if ((rc)); then
    echo "-- fuzz_$t failed; the end of its log ($log):"
    grep -v '^#[0-9]' "$log" | tail -40
  fi
  return $rc
}

status=0
for t in "${targets[@]}"; do
  step "fuzz_$t for ${seconds}s" fuzz_target "$t" || status=1
done
report_steps "fuzz summary (${seconds}s per target)"
exit $status
