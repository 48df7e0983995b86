#!/usr/bin/env bash
# Runs a short loop of every operation, success and error paths, under
# valgrind --leak-check=full (PYTHONMALLOC=malloc, so Python's allocations are
# seen too) and fails when a "definitely lost" block was allocated through
# zentov_pay.abi3.so itself (see the rule below). Leaks of the interpreter
# itself are not counted.
# Usage: bash scripts/valgrind.sh [dir holding a zentov_pay build to test instead of the installed one]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=${ZENTOV_VALGRIND_DIR:-$PWD/build-valgrind}
mkdir -p "$work"

if ! command -v valgrind >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq valgrind >/dev/null
fi
ls -d .venv-3.*/bin/python >/dev/null 2>&1 || bash scripts/setup.sh
venv=$(ls -d .venv-3.* | head -1)
py="$repo/$venv/bin/python"
[ -n "${1:-}" ] && export PYTHONPATH="$(readlink -f "$1")"

cat >"$work/driver.py" <<'PY'
"""Every operation and error path, a few times each, against conftest's
recording server on 127.0.0.1."""
import hashlib, hmac, os, socket, sys, tempfile, urllib.error
sys.path.insert(0, os.path.join(sys.argv[1], "tests"))
from scripted_service import ScriptedService
import zentov_pay

print("module:", zentov_pay.__file__)
svc = ScriptedService()
os.environ["ZENTOV_PAY_BASE_URL"] = svc.base_url
client = zentov_pay.Client("ck", "sk")
sign = lambda body: hmac.new(b"sk", body.encode(), hashlib.sha256).hexdigest()
payment = {"order_id": "A1", "pay_url": "https://pay.example/A1"}
status = {"order_id": "A1", "pay_status": 1, "pay_status_text": "paid", "amount": "1"}
replies = [(200, None, payment), (200, None, status), (500, "oops", None), (204, "", None),
           (200, "{x", None), (200, '{"detail": "closed"}', None), (200, "{}", None)]
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    closed = f"http://127.0.0.1:{s.getsockname()[1]}"

def attempt(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
        repr(result)
    except (RuntimeError, TypeError, ValueError, UnicodeEncodeError, urllib.error.URLError):
        pass

for _ in range(5):
    for code, body, data in replies:
        svc.answer(code, body, data=data)
        attempt(client.create_payment, 10.5, "CNY", "r", "n", return_url="https://r.example/")
        attempt(client.query_order, "A1")
    os.environ["ZENTOV_PAY_BASE_URL"] = closed
    attempt(client.query_order, "A1")
    attempt(client.create_payment, 1, "CNY", "r", "n")
    os.environ["ZENTOV_PAY_BASE_URL"] = svc.base_url
    for body, sig in [('{"status":"paid"}', None), ("[1]", None), ("{x", None), ("[" * 600, None), ("{}", "0" * 64)]:
        attempt(client.verify_callback, body, sig or sign(body))
    attempt(client.verify_callback, b"{}", "x")
    attempt(client.verify_callback, "\ud800", "x")
    attempt(client.create_payment, "1", "CNY", "r", "n")
    attempt(client.create_payment, 1, "CNY", "r", "n", pay_mode=None)
    attempt(client.create_payment, 1, "CNY", "r", "n", "split", None, 5)
    attempt(client.query_order, order=1)
    attempt(zentov_pay.Client, 1, "x")
    attempt(zentov_pay.Client, "a", "b", foo=1)
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        attempt(zentov_pay.Client)  # no file
        for content in [b'COMMUNITY_KEY = "\xff"\n', b'SPONSOR_KEY = "s"\n', b'COMMUNITY_KEY = "c"\n',
                        b'COMMUNITY_KEY = "c"\nSPONSOR_KEY = "s"\n']:
            with open("auth_key.py", "wb") as f:
                f.write(content)
            attempt(zentov_pay.Client)
        os.chdir("/")
svc.close()
print("driver done")
PY

echo "== valgrind --leak-check=full on $($py -c 'import sys; print(sys.version.split()[0])')"
rm -f "$work/valgrind.xml"
rc=0
(cd /tmp && env -u DJANGO_SETTINGS_MODULE -u IS_LAN PYTHONMALLOC=malloc \
  valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --xml=yes --xml-file="$work/valgrind.xml" --num-callers=40 \
  "$py" "$work/driver.py" "$repo") || rc=$?
[ "$rc" -eq 0 ] || { echo "the driver failed under valgrind (exit $rc)" >&2; exit 1; }

"$py" - "$work/valgrind.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

# A record is the module's when, walking out from malloc, a frame of
# zentov_pay.abi3.so comes before any Python bytecode evaluation: the module
# itself allocated the block (natively or through a C-API constructor). A
# stack that reaches the module only further out (the module called urllib,
# or imported a module, whose code allocated) is the interpreter's own
# end-of-process state, which CPython never frees.
OURS = "zentov_pay.abi3.so"
PYTHON_CODE = ("_PyEval_EvalFrameDefault", "_PyEval_Vector", "PyImport_", "import_", "r_object")

root = ET.parse(sys.argv[1]).getroot()
ours, through = [], 0
for error in root.iter("error"):
    if error.findtext("kind") != "Leak_DefinitelyLost":
        continue
    frames = [(f.findtext("fn") or "?", f.findtext("obj") or "?") for f in error.find("stack").findall("frame")]
    for fn, obj in frames:
        if obj.endswith(OURS):
            ours.append((error, frames))
            break
        if fn.startswith(PYTHON_CODE):
            if any(o.endswith(OURS) for _, o in frames):
                through += 1
            break
print(f"definitely lost: {len(ours)} record(s) allocated by zentov_pay.abi3.so; "
      f"{through} more whose stack passes through it further out (Python code it ran, not counted)")
for error, frames in ours:
    print("----", error.find("xwhat").findtext("text"))
    for fn, obj in frames:
        print("   ", fn, "in", obj)
sys.exit(1 if ours else 0)
PY
