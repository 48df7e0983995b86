"""One whole payment through the real zentov_pay module against a throw-away sandbox."""

from __future__ import annotations

import os
import queue
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from .sandbox import Sandbox
from .signing import SIGNATURE_HEADER

CALLBACK_WAIT = 10.0


class _Receiver(ThreadingHTTPServer):
    """The merchant's side: takes callbacks on POST /notify and answers the return page."""

    daemon_threads = True

    def __init__(self) -> None:
        self.callbacks: queue.Queue[tuple[bytes, str]] = queue.Queue()
        super().__init__(("127.0.0.1", 0), _ReceiverHandler)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class _ReceiverHandler(BaseHTTPRequestHandler):
    server: _Receiver

    def do_POST(self) -> None:  # noqa: N802 - http.server's naming
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.callbacks.put((body, self.headers.get(SIGNATURE_HEADER, "")))
        self._answer(200, b"ok", "text/plain")

    def do_GET(self) -> None:  # noqa: N802
        self._answer(200, b"<!doctype html><title>Shop</title><p>Thanks for your order.</p>", "text/html")

    def _answer(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args) -> None:  # noqa: A002
        pass


class DemoFailure(Exception):
    pass


def run_demo(say=print) -> int:
    try:
        import zentov_pay
    except ImportError as exc:
        say(f"demo: cannot import the zentov_pay module ({exc}); build and install it into this Python first")
        return 2

    receiver = _Receiver()
    threading.Thread(target=receiver.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    saved = os.environ.get("ZENTOV_PAY_BASE_URL")
    try:
        with tempfile.TemporaryDirectory(prefix="zentov-demo-") as tmp, Sandbox(
            db=os.path.join(tmp, "demo.sqlite3"), port=0, fast_retries=True
        ) as sb:
            os.environ["ZENTOV_PAY_BASE_URL"] = sb.base_url
            say(f"1. sandbox running at {sb.base_url}; merchant receiver at {receiver.url}")
            _walk_through(zentov_pay, sb, receiver, say)
    except DemoFailure as exc:
        say(f"demo FAILED: {exc}")
        return 1
    except Exception as exc:  # the module's RuntimeError and anything unexpected
        say(f"demo FAILED: {type(exc).__name__}: {exc}")
        return 1
    finally:
        receiver.shutdown()
        receiver.server_close()
        if saved is None:
            os.environ.pop("ZENTOV_PAY_BASE_URL", None)
        else:
            os.environ["ZENTOV_PAY_BASE_URL"] = saved
    say("demo passed: created, paid, notified, verified and queried")
    for line in next_steps():
        say(line)
    return 0


def _commands() -> tuple[list[str], str, str]:
    """(lines to run first, the command line's name, the Python) as this Python's user types them."""
    script = Path(sys.executable).parent / ("zentov-sandbox.exe" if os.name == "nt" else "zentov-sandbox")
    on_path = shutil.which(script.name)
    if on_path and Path(on_path).resolve() == script.resolve():
        return [], script.name, sys.executable
    if script.exists() and sys.prefix != sys.base_prefix:  # a venv that is not active
        activate = Path(sys.prefix) / ("Scripts/activate" if os.name == "nt" else "bin/activate")
        return [f"  source {activate}", "      puts zentov-sandbox and this Python on PATH"], script.name, "python"
    if script.exists():
        return [], str(script), sys.executable
    return [], f"{sys.executable} -m zentov_pay_sandbox", sys.executable


def _example_shop(python: str) -> str:
    """The example shop's start command, when a source tree is at hand (the package's, or the venv's)."""
    for root in (Path(__file__).resolve().parents[2], Path(sys.prefix).resolve().parent):
        run = root / "examples" / "django_shop" / "run.py"
        if run.is_file():
            return f"{python} {run}"
    return f"{python} examples/django_shop/run.py    (in the zentov_pay source tree)"


def next_steps() -> list[str]:
    """What to try once the demo has passed."""
    first, cmd, python = _commands()
    return [
        "",
        "Next, try:",
        *first,
        f"  {cmd} serve",
        "      a stand-in that keeps its orders between runs; it prints its keys and URLs",
        "  http://127.0.0.1:8765/_sandbox/dashboard",
        "      its dashboard: every order, each callback's body, signature and answers; buttons to pay, settle, refund",
        f"  {cmd} orders",
        "      its orders from the command line; 'deliveries ORDER_ID' their callbacks, 'pay', 'settle',"
        " 'refund ORDER_ID' move one on (--json for scripts)",
        f"  {cmd} faults set --bad-signature    (then: faults clear)",
        "      make the service misbehave on purpose: --api-error, --api-delay 3, --duplicate-callbacks, --late-callbacks",
        f"  {_example_shop(python)}",
        "      the example Django shop, with a stand-in of its own: buy, pay, and see the callback arrive",
    ]


def _walk_through(zentov_pay, sb: Sandbox, receiver: _Receiver, say) -> None:
    client = zentov_pay.Client(sb.community_key, sb.sponsor_key)
    return_url = receiver.url + "/thanks"
    result = client.create_payment(10.5, "CNY", "recipient@example.com", receiver.url + "/notify", return_url=return_url)
    say(f"2. create_payment(10.5, 'CNY', split) -> order {result.order_id}")
    say(f"   pay_url {result.pay_url}")

    with urllib.request.urlopen(result.pay_url, timeout=10) as response:
        page = response.read().decode("utf-8")
    if 'value="pay"' not in page:
        raise DemoFailure("the payment page has no Pay button")
    say("3. fetched the payment page; submitting Pay")
    form = urllib.parse.urlencode({"action": "pay"}).encode("ascii")
    with urllib.request.urlopen(urllib.request.Request(result.pay_url, data=form), timeout=10) as response:
        landed = response.geturl()
    if landed != return_url:
        raise DemoFailure(f"after paying the browser landed on {landed}, not on return_url {return_url}")
    say(f"   redirected to return_url {landed}")

    deadline = time.monotonic() + CALLBACK_WAIT
    while True:
        try:
            body, signature = receiver.callbacks.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise DemoFailure(f"no callback reached the receiver within {CALLBACK_WAIT:.0f} s") from None
        payload = client.verify_callback(body.decode("utf-8"), signature)
        if payload.get("order_id") == result.order_id:
            break
    if payload.get("status") != "paid":
        raise DemoFailure(f"the callback says status {payload.get('status')!r}, expected 'paid'")
    say(f"4. callback received, signature verified: status={payload['status']} amount={payload['amount']}")

    status = client.query_order(result.order_id)
    say(
        f"5. query_order -> pay_status {status.pay_status} ({status.pay_status_text}),"
        f" amount {status.amount}, settle_status {status.settle_status} ({status.settle_status_text})"
    )
    if status.pay_status != 1:
        raise DemoFailure(f"query_order says pay_status {status.pay_status}, expected 1 (paid)")
