"""Test helpers that speak the client protocol with urllib, a merchant callback receiver, and a served stand-in."""

from __future__ import annotations

import hashlib
import hmac
import json
import queue
import re
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote




def sign(message: str | bytes, key: str) -> str:
    """The service's signature, computed the plain way: HMAC-SHA-256 in lower-case hex."""
    data = message.encode() if isinstance(message, str) else message
    return hmac.new(key.encode(), data, hashlib.sha256).hexdigest()


CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"


def closed_port() -> int:
    """A port on 127.0.0.1 where nothing listens (bound once, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port: int, raw: bytes, half_close: bool = True, wait: float = 10) -> bytes:
    """Sends raw bytes to 127.0.0.1:port, then reads until the server closes; what it answered (b'' for nothing)."""
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as sock:
        try:
            sock.sendall(raw)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except OSError:  # it answered and closed before all was sent
            pass
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:  # it closed with some of our bytes unread
            pass
    return answer


def status_of(answer: bytes) -> int | None:
    """The status code of the first answer in raw response bytes (None for no answer)."""
    return int(answer.split(b" ", 2)[1]) if answer else None


class Trickler:
    """A raw TCP server on 127.0.0.1 that answers each connection one byte at a time, every `every` seconds.

    It never finishes an answer, so only a client's deadline for the whole
    exchange ends it; every byte resets a per-read timeout.
    """

    def __init__(self, every: float) -> None:
        self.every = every
        self.connections = 0
        self.arrived = threading.Semaphore(0)  # released once per connection that sent its request
        self._stop = threading.Event()
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}/notify"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn: socket.socket) -> None:
        with conn:
            conn.recv(65536)
            self.arrived.release()
            try:
                for byte in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 10_000:
                    if self._stop.wait(self.every):
                        return
                    conn.sendall(bytes([byte]))
            except OSError:  # the client gave up
                return

    def close(self) -> None:
        self._stop.set()
        self._sock.close()


def form(pairs) -> str:
    """%XX-encodes like the module does (space -> %20)."""
    return "&".join(f"{quote(k, safe='-._~')}={quote(v, safe='-._~')}" for k, v in pairs)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def http(method: str, url: str, data: bytes | None = None, headers: dict | None = None):
    """One request to 127.0.0.1; returns (status, headers, body bytes); redirects are not followed."""
    assert url.startswith("http://127.0.0.1:"), url
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with _opener.open(request, timeout=10) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.headers, exc.read()


class Wire:
    """A client of one community, built by hand from the protocol."""

    def __init__(self, base_url: str, community_key: str, sponsor_key: str) -> None:
        self.base_url = base_url
        self.community_key = community_key
        self.sponsor_key = sponsor_key

    def create_fields(self, **changes) -> list[tuple[str, str]]:
        fields = {
            "community_key": self.community_key,
            "sponsor_key": self.sponsor_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "amount": "10.5",
            "currency": "CNY",
            "recipient_account": "recipient@example.com",
            "user_notify_url": "http://127.0.0.1:9/notify",
            "pay_mode": "split",
        }
        fields.update(changes)
        return [(k, v) for k, v in fields.items() if v is not None]

    def post_create(self, body: str):
        status, headers, raw = http(
            "POST",
            self.base_url + CREATE_PATH,
            body.encode("utf-8"),
            {"Content-Type": "application/x-www-form-urlencoded"},
        )
        return status, raw

    def create(self, **changes):
        """(status, decoded JSON body)."""
        status, raw = self.post_create(form(self.create_fields(**changes)))
        return status, json.loads(raw)

    def create_ok(self, **changes) -> str:
        status, body = self.create(**changes)
        assert status == 200, body
        return body["data"]["order_id"]

    def query_fields(self, order_id: str, *, sponsor_key: str | None = None, **changes) -> list[tuple[str, str]]:
        fields = {
            "community_key": self.community_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "order_id": order_id,
        }
        fields.update({k: v for k, v in changes.items() if k != "signature"})
        message = fields["community_key"] + fields["timestamp"] + fields["nonce"] + fields["order_id"]
        fields["signature"] = changes.get("signature") or sign(message, sponsor_key or self.sponsor_key)
        return [(k, v) for k, v in fields.items() if v is not None]

    def query_raw(self, query: str):
        status, _, raw = http("GET", self.base_url + QUERY_PATH + "?" + query)
        return status, raw

    def query(self, order_id: str, **changes):
        status, raw = self.query_raw(form(self.query_fields(order_id, **changes)))
        return status, json.loads(raw)

    def order(self, order_id: str) -> dict:
        status, body = self.query(order_id)
        assert status == 200, body
        return body["data"]


class Receiver:
    """The merchant's notify endpoint on 127.0.0.1; answers each POST with the next planned status."""

    def __init__(self, statuses=()) -> None:
        self.plan = list(statuses)
        self.default = 200
        self.delay = 0.0  # seconds to hold each answer back
        self.answer = b"ok"  # the body of each answer
        self.arrived = threading.Event()  # set as soon as a request comes in, before any delay
        self.calls: list[dict] = []
        self._cond = threading.Condition()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                receiver.arrived.set()
                if receiver.delay:
                    time.sleep(receiver.delay)
                with receiver._cond:
                    status = receiver.plan.pop(0) if receiver.plan else receiver.default
                    receiver.calls.append(
                        {"path": self.path, "headers": dict(self.headers), "body": body, "at": time.time(), "answered": status}
                    )
                    receiver._cond.notify_all()
                self.send_response(status)
                self.send_header("Content-Length", str(len(receiver.answer)))
                self.end_headers()
                self.wfile.write(receiver.answer)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/notify"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def wait_for(self, count: int, timeout: float = 10.0) -> list[dict]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.calls) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} callbacks within {timeout} s, got {len(self.calls)}")
                self._cond.wait(left)
            return list(self.calls)

    def bodies(self) -> list[dict]:
        return [json.loads(call["body"]) for call in self.calls]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Server:
    """`python -m zentov_pay_sandbox serve ...` in a child process, with its start-up lines parsed."""

    def __init__(self, env, *args, cwd=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zentov_pay_sandbox", *args],
            env=env,
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.lines: list[str] = []
        lines: queue.Queue = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True).start()
        deadline = time.monotonic() + 15
        while not self.lines or self.lines[-1] != "Press Ctrl+C to stop.":
            left = deadline - time.monotonic()
            assert left > 0, f"serve did not start: {self.lines}"
            try:
                self.lines.append(lines.get(timeout=left).rstrip("\n"))
            except queue.Empty:
                pass
        self._rest = lines
        text = "\n".join(self.lines)
        self.base_url = re.search(r"^Zentov Pay sandbox running at (\S+)$", text, re.M).group(1)
        self.community_key = re.search(r"^community_key: (\S+)$", text, re.M).group(1)
        self.sponsor_key = re.search(r"^sponsor_key: +(\S+)$", text, re.M).group(1)

    def stop(self) -> tuple[int, str]:
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=15)
        rest = []
        while not self._rest.empty():
            rest.append(self._rest.get())
        return code, "".join(rest)

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(timeout=15)


def refunded_status(order_id: str) -> dict:
    """The status of a 10.5 CNY order paid, settled (9.45 to the recipient) and refunded, as queries answer it."""
    return {
        "order_id": order_id,
        "pay_status": 1,
        "pay_status_text": "paid",
        "settle_status": 1,
        "settle_status_text": "settled",
        "refund_status": 1,
        "refund_status_text": "refunded",
        "amount": "10.5",
        "settle_amount": "9.45",
        "expired": "false",
        "fail_reason": "",
    }
