#!/usr/bin/env bash
# Sets everything up, then pays one order end to end against the local
# stand-in of the payment service: create, pay on the payment page, receive
# and verify the signed callback, query the order.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh >/dev/null
use_venv
cd /tmp && exec "$VENV/bin/python" -m zentov_pay_sandbox demo "$@"
