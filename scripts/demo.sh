#!/usr/bin/env bash
# Sets everything up, then pays one order end to end against the local
# stand-in of the payment service: create, pay on the payment page, receive
# and verify the signed callback, query the order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
venv=$(ls -d .venv-3.* | head -1)
cd /tmp && exec "$OLDPWD/$venv/bin/python" -m zentov_pay_sandbox demo "$@"
