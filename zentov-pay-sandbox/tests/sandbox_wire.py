"""Test helpers: the client protocol spoken with urllib, a scripted receiver, a served stand-in, waits on an outbox."""

from __future__ import annotations

import hashlib
import hmac
import json
import logging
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
import weakref
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

from zentov_pay_sandbox import Faults


def sign(message: str | bytes, key: str) -> str:
    """The service's signature, computed the plain way: HMAC-SHA-256 in lower-case hex."""
    data = message.encode() if isinstance(message, str) else message
    return hmac.new(key.encode(), data, hashlib.sha256).hexdigest()


CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"


def free_port() -> int:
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

    @classmethod
    def of(cls, sb) -> "Wire":
        """A client of a running Sandbox's demo community."""
        return cls(sb.base_url, sb.community_key, sb.sponsor_key)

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


GIVE_UP = 30.0
"""Seconds a helper waits for an event before it fails the test (only ever reached when something is wrong)."""


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a peer that went away before its answer: not ours to report
        pass


class Receiver:
    """A scripted HTTP peer on 127.0.0.1: a merchant's notify endpoint, or any server a test talks to.

    Each request, whatever its method, is answered with the first status of
    `plan` (one per call, used up in turn), else the status `by_path` gives its
    path (query left out), else `default`; the body is `answer`. hold() keeps
    the requests that arrive from then on waiting until release(). With
    `trickle` (seconds) each request is instead answered one byte every
    `trickle` seconds with a head that never ends, so that only a deadline for
    the whole exchange cuts it off.

    `arrivals` holds each request as it comes in, before any hold; `calls` each
    one answered (with "answered": its status). wait_for_arrivals(n) and
    wait_for(n) return once there are n of them.
    """

    def __init__(self, statuses=(), *, default: int = 200, by_path: dict | None = None, trickle: float | None = None):
        self.plan = list(statuses)
        self.default = default
        self.by_path = dict(by_path or {})
        self.answer = b"ok"  # the body of each answer
        self.trickle = trickle
        self.arrived = threading.Event()  # set as soon as a request comes in, before any hold
        self.arrivals: list[dict] = []
        self.calls: list[dict] = []
        self._cond = threading.Condition()
        self._open = threading.Event()  # cleared while answers are held
        self._open.set()
        self._closing = threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def _any(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                call = {"method": self.command, "path": self.path, "headers": dict(self.headers), "body": body}
                receiver._arrive(call)
                if receiver.trickle is not None:
                    receiver._trickle(self.wfile)
                    return
                receiver._open.wait()
                status = receiver._answered(call)
                self.send_response(status)
                self.send_header("Content-Length", str(len(receiver.answer)))
                self.end_headers()
                self.wfile.write(receiver.answer)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _any

            def log_message(self, *args):
                pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}"
        self.url = self.base_url + "/notify"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def _arrive(self, call: dict) -> None:
        with self._cond:
            self.arrivals.append(call)
            self.arrived.set()
            self._cond.notify_all()

    def _answered(self, call: dict) -> int:
        with self._cond:
            path = call["path"].split("?", 1)[0]
            status = self.plan.pop(0) if self.plan else self.by_path.get(path, self.default)
            self.calls.append({**call, "at": time.time(), "answered": status})
            self._cond.notify_all()
            return status

    def _trickle(self, out) -> None:
        try:
            for byte in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 10_000:
                if self._closing.wait(self.trickle):
                    return
                out.write(bytes([byte]))
        except OSError:  # the client gave up
            return

    def hold(self) -> None:
        """Requests arriving from now on wait for release() before they are answered."""
        self._open.clear()

    def release(self) -> None:
        self._open.set()

    def _wait(self, seen: list, count: int, timeout: float, what: str) -> list[dict]:
        with self._cond:
            if not self._cond.wait_for(lambda: len(seen) >= count, timeout):
                raise AssertionError(f"expected {count} {what} within {timeout:g} s, got {len(seen)}")
            return list(seen)

    def wait_for(self, count: int, timeout: float = GIVE_UP) -> list[dict]:
        """The calls answered, once there are `count` of them."""
        return self._wait(self.calls, count, timeout, "callbacks answered")

    def wait_for_arrivals(self, count: int, timeout: float = GIVE_UP) -> list[dict]:
        """The requests come in (held or answered), once there are `count` of them."""
        return self._wait(self.arrivals, count, timeout, "requests")

    def bodies(self) -> list[dict]:
        return [json.loads(call["body"]) for call in self.calls]

    def close(self) -> None:
        if self._closing.is_set():
            return
        self._closing.set()
        self._open.set()  # no request stays held
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


class _Lines:
    """The lines a child process writes on one stream, gathered as they come, with waits for them."""

    def __init__(self, stream) -> None:
        self.lines: list[str] = []
        self.ended = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream) -> None:
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def wait_for(self, pattern: str, timeout: float = GIVE_UP) -> re.Match | None:
        """The first line that `pattern` finds something in; None when the stream ends without one."""
        found = None

        def seen():
            nonlocal found
            found = next(filter(None, (re.search(pattern, line) for line in self.lines)), None)
            return found is not None or self.ended

        with self._cond:
            if not self._cond.wait_for(seen, timeout):
                raise AssertionError(f"no line matching {pattern!r} within {timeout:g} s: {self.lines}")
        return found

    def wait_for_end(self, timeout: float = GIVE_UP) -> list[str]:
        self._thread.join(timeout)
        assert self.ended, f"the stream did not end within {timeout:g} s"
        return self.lines


READY = "Press Ctrl+C to stop."


class Server:
    """`python -m zentov_pay_sandbox serve ...` in a child process, with its start-up lines parsed.

    Its output is read as it comes: `lines` are the start-up lines on stdout,
    and wait_for_log() waits for a line of its log on stderr.
    """

    def __init__(self, env, *args, cwd=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zentov_pay_sandbox", *args],
            env=env,
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._out = _Lines(self.proc.stdout)
        self._err = _Lines(self.proc.stderr)
        assert self._out.wait_for(f"^{re.escape(READY)}$"), f"serve did not start: {self._out.lines} {self._err.lines}"
        self.lines = self._out.lines[: self._out.lines.index(READY) + 1]
        text = "\n".join(self.lines)
        self.base_url = re.search(r"^Zentov Pay sandbox running at (\S+)$", text, re.M).group(1)
        self.community_key = re.search(r"^community_key: (\S+)$", text, re.M).group(1)
        self.sponsor_key = re.search(r"^sponsor_key: +(\S+)$", text, re.M).group(1)

    def wait_for_log(self, pattern: str, timeout: float = GIVE_UP) -> re.Match:
        """The first line of the server's log (stderr) that `pattern` finds something in."""
        found = self._err.wait_for(pattern, timeout)
        assert found, f"the server ended without logging {pattern!r}: {self._err.lines}"
        return found

    def stop(self) -> tuple[int, str]:
        """SIGTERM; its exit code and what it wrote on stdout after the start-up lines."""
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=GIVE_UP)
        rest = self._out.wait_for_end()[len(self.lines):]
        self._err.wait_for_end()
        return code, "".join(line + "\n" for line in rest)

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(timeout=GIVE_UP)


# ---------------------------------------------------------------------------
# waits on a stand-in's outbox, for a stand-in on a ManualClock above all


def wait_on_outbox(sb, ready, timeout: float = GIVE_UP, what: str = "the outbox"):
    """ready()'s first true answer, asked again each time the stand-in records a callback attempt."""
    changed = sb.service.outbox.changed
    give_up = time.monotonic() + timeout
    with changed:
        while not (answer := ready()):
            left = give_up - time.monotonic()
            if left <= 0:
                raise AssertionError(f"gave up after {timeout:g} s waiting for {what}")
            changed.wait(left)
    return answer


def wait_for_attempts(sb, order_id: str, count: int, timeout: float = GIVE_UP) -> list[dict]:
    """The order's deliveries, once `count` attempts in all are recorded for them."""

    def ready():
        deliveries = sb.deliveries(order_id)
        return deliveries if sum(len(d["attempts"]) for d in deliveries) >= count else None

    return wait_on_outbox(sb, ready, timeout, f"{count} attempts of {order_id}")


def busy(sb) -> bool:
    """Whether the stand-in has something to do at its clock's present moment.

    A callback is in flight, one is due, or an order is due to expire.
    """
    now = sb.clock.time()
    due, expiry = sb.service.outbox.next_due(), sb.service.next_expiry()
    with sb.service.store.read() as conn:
        in_flight = conn.execute("SELECT COUNT(*) FROM deliveries WHERE in_flight = 1").fetchone()[0]
    return in_flight > 0 or (due is not None and due <= now) or (expiry is not None and expiry <= now)


class LogWatch(logging.Handler):
    """The records a logger emits (at `level` and above) while it is watched, with a wait for one.

    A log line can follow the change it reports (an attempt is recorded, then
    logged), so a test waits for the line itself.
    """

    def __init__(self, logger: str, level: int = logging.INFO) -> None:
        super().__init__(level)
        self.logger = logging.getLogger(logger)
        self.records: list[logging.LogRecord] = []
        self._cond = threading.Condition()

    def emit(self, record: logging.LogRecord) -> None:
        with self._cond:
            self.records.append(record)
            self._cond.notify_all()

    def wait_for(self, match, timeout: float = GIVE_UP) -> logging.LogRecord:
        """The first record whose message `match` accepts."""
        found = None

        def seen():
            nonlocal found
            found = next((r for r in self.records if match(r.getMessage())), None)
            return found is not None

        with self._cond:
            if not self._cond.wait_for(seen, timeout):
                raise AssertionError(f"no such record within {timeout:g} s: {[r.getMessage() for r in self.records]}")
        return found

    def __enter__(self) -> "LogWatch":
        self._saved = self.logger.level
        if self.logger.getEffectiveLevel() > self.level:
            self.logger.setLevel(self.level)
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc_info) -> None:
        self.logger.removeHandler(self)
        self.logger.setLevel(self._saved)


_probes: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def _probe(sb, receiver: Receiver) -> str:
    """A paid order of a community of its own with no faults, its callback going to `receiver`; its id."""
    if sb not in _probes:
        keys = sb.add_community("probe")
        sb.set_faults(keys[0], **Faults().to_dict())  # its own setting: none of the run's faults
        _probes[sb] = keys
    fields = Wire(sb.base_url, *_probes[sb]).create_fields(
        timestamp=str(int(sb.clock.time())), user_notify_url=receiver.url  # signed at the stand-in's time
    )
    order_id = sb.service.create_payment(dict(fields))
    sb.pay(order_id)
    return order_id


def wait_until_quiet(sb, timeout: float = GIVE_UP) -> None:
    """Returns once the stand-in has done all it had to do by its clock's present moment.

    A probe callback goes through the callback worker first: it is claimed after
    everything due before it (the longest due go first), in a pass the worker
    made after whatever the test did last; then nothing may be in flight or due.
    On a manual clock nothing more happens until the clock is turned, so a
    callback not sent by now was not due by now.
    """
    with Receiver() as receiver:
        probe = _probe(sb, receiver)

        def quiet():
            (delivery,) = sb.deliveries(probe)
            return delivery["state"] == "delivered" and not busy(sb)

        wait_on_outbox(sb, quiet, timeout, "the stand-in to have nothing left to do")


def turn_to(sb, when: float) -> None:
    """Turns the stand-in's manual clock to `when` exactly (never back)."""
    sb.clock.advance(max(0.0, when - sb.clock.time()))


def play_out(sb, order_id: str | None = None, timeout: float = GIVE_UP) -> list[dict]:
    """Turns the manual clock to each retry as it comes due, until no delivery (of the order) is pending.

    The deliveries; each attempt goes at the very moment it is due.
    """

    def done():
        deliveries = sb.deliveries(order_id)
        pending = [d for d in deliveries if d["state"] == "pending"]
        if not pending:
            return deliveries
        later = [d["next_attempt_at"] for d in pending if d["next_attempt_at"] > sb.clock.time()]
        if later and not busy(sb):
            turn_to(sb, min(later))
        return None

    return wait_on_outbox(sb, done, timeout, f"the deliveries of {order_id or 'every order'} to end")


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
