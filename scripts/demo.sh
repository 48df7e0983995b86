#!/usr/bin/env bash
# Sets everything up, then pays one order end to end against the local
# stand-in of the payment service: create, pay on the payment page, receive
# and verify the signed callback, query the order.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

started=$(date +%s)
log=$(mktemp "${TMPDIR:-/tmp}/zentov-demo-setup.XXXXXX")
ticker=""
cleanup() {
  if [ -n "$ticker" ]; then kill "$ticker" 2>/dev/null || true; wait "$ticker" 2>/dev/null || true; ticker=""; fi
  rm -f "$log"
}
trap cleanup EXIT

# setup.sh's "== ..." lines, shortened; everything else it prints only goes to $log
progress() {
  local line
  while IFS= read -r line; do
    case $line in
      "== apt-get install "*) echo "  installing Debian packages: ${line#== apt-get install }" ;;
      "== creating "*) echo "  ${line#== }, then installing the build and test tools into it" ;;
      "== building the abi3 wheel"*) echo "  ${line#== } (compiles the C++ module: the longest step)" ;;
      "== set up: "*) echo "  built and installed ${line#== set up: }" ;;
      "== "*) echo "  ${line#== }" ;;
    esac
  done
}

echo "demo: setting up: Debian packages, a venv per Python, the zentov_pay wheel (about 1-2 minutes)"
(while sleep 20; do echo "  ... still setting up ($(($(date +%s) - started)) s)"; done) &
ticker=$!
if ! bash scripts/setup.sh 2>&1 | tee "$log" | progress; then
  echo "demo: setup failed; the end of its output:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
use_venv
echo "demo: set up in $(($(date +%s) - started)) s; paying one order with $VENV/bin/python"
echo
cleanup
trap - EXIT
cd /tmp && exec "$VENV/bin/python" -m zentov_pay_sandbox demo "$@"
