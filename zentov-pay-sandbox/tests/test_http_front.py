"""The HTTP front (waitress with the stand-in's rules): framing it refuses, the headers on the answers waitress
makes itself, connections that take no bytes, and the clock it keeps its time on.

Everything goes over raw sockets on 127.0.0.1, to a Sandbox or to create_server() run as the sandbox runs it.
"""

from __future__ import annotations

import re
import select
import socket
import threading
from http.client import HTTPConnection

import pytest
from sandbox_wire import Wire, exchange, status_of
from waitress import wasyncore

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.clock import ManualClock
from zentov_pay_sandbox.http_front import create_server
from zentov_pay_sandbox.sandbox import MAX_CONNECTIONS, MAX_HEADERS
from zentov_pay_sandbox.web import MAX_BODY, SECURITY_HEADERS

WAIT = 30  # seconds: the give-up bound of every wait for the server to do something


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    with Sandbox(db=tmp_path_factory.mktemp("front") / "sandbox.sqlite3", port=0) as sb:
        yield sb


def closes(sock: socket.socket, within: float = WAIT) -> bool:
    """Whether the server ends the connection (a FIN or a reset) within `within` seconds; nothing is read."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP)
    return bool(poller.poll(within * 1000))


def answer_headers(answer: bytes) -> dict[str, str]:
    """The header fields of the first answer in raw response bytes, names in lower case."""
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return {name.strip().lower(): value.strip() for name, _, value in (line.partition(":") for line in head.split("\r\n")[1:])}


def beyond_the_kernel_buffers() -> int:
    """Bytes of an answer that a server cannot hand all to the kernel while its client reads none."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            most = int(f.read().split()[2])  # Linux grows a sender's buffer up to this
    except (OSError, ValueError, IndexError):
        most = 4 * 1024 * 1024
    return most * 3 // 2 + (1 << 20)


def stuck_reader(port: int, request: bytes) -> socket.socket:
    """A connection with a tiny receive buffer that sends `request`, waits for the answer to start, and reads nothing."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting, so the window stays small
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", port))
    sock.sendall(request)
    readable, _, _ = select.select([sock], [], [], WAIT)
    assert readable, "no answer started"
    return sock


class Front:
    """create_server() on 127.0.0.1, its loop turning in a thread as the sandbox turns it."""

    def __init__(self, app, **options) -> None:
        sock = socket.create_server(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.map: dict = {}
        self.server = create_server(app, map=self.map, sockets=[sock], asyncore_use_poll=True, **options)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            wasyncore.loop(timeout=1.0, use_poll=True, map=self.map, count=1)

    def __enter__(self) -> "Front":
        return self

    def __exit__(self, *exc_info) -> None:
        self._stop.set()
        self.server.pull_trigger()
        self._thread.join(WAIT)
        self.server.task_dispatcher.shutdown(timeout=5)
        wasyncore.close_all(self.map)


# -- framing -------------------------------------------------------------------

PING = b"GET /_sandbox/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
# (case, the request's framing header lines): each with a Content-Length, so the request is framed twice
TRANSFER_ENCODING_WITH_CONTENT_LENGTH = [
    ("empty", [b"Content-Length: 5", b"Transfer-Encoding:"]),
    ("empty, before the Content-Length", [b"Transfer-Encoding:", b"Content-Length: 5"]),
    ("a lone comma", [b"Content-Length: 5", b"Transfer-Encoding: ,"]),
    ("a comma among spaces", [b"Content-Length: 5", b"Transfer-Encoding:  ,  "]),
    ("identity", [b"Content-Length: 5", b"Transfer-Encoding: identity"]),
    ("chunked", [b"Content-Length: 5", b"Transfer-Encoding: chunked"]),
    ("name in lower case, empty", [b"content-length: 5", b"transfer-encoding:"]),
    ("name in upper case, chunked", [b"CONTENT-LENGTH: 5", b"TRANSFER-ENCODING: chunked"]),
]


@pytest.mark.parametrize(
    "lines", [t[1] for t in TRANSFER_ENCODING_WITH_CONTENT_LENGTH], ids=[t[0] for t in TRANSFER_ENCODING_WITH_CONTENT_LENGTH]
)
def test_any_transfer_encoding_beside_a_content_length_is_refused_and_the_connection_closed(served, lines):
    port = served.port
    raw = (
        b"POST /_sandbox/communities HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
        + b"".join(line + b"\r\n" for line in lines)
        + b"\r\n0\r\n\r\n"  # 5 bytes: a whole body by either framing
        + PING % port
    )
    answer = exchange(port, raw, half_close=False)  # returns once the server closes (times out otherwise)
    assert status_of(answer) == 400, answer[:300]
    assert len(re.findall(rb"HTTP/1\.[01] \d{3} ", answer)) == 1, answer  # the pipelined ping was never served


# -- answers waitress makes itself ----------------------------------------------------

HOST = b"Host: 127.0.0.1\r\n"
# (case, request, status waitress answers with)
OWN_ANSWERS = [
    ("body over the limit", b"POST /_sandbox/communities HTTP/1.1\r\n" + HOST + b"Content-Length: %d\r\n\r\n" % (MAX_BODY + 1), 413),
    ("unsupported version", b"GET /_sandbox/ping HTTP/9.9\r\n" + HOST + b"\r\n", 505),
    (
        "framed twice",
        b"POST /_sandbox/communities HTTP/1.1\r\n" + HOST + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        400,
    ),
    ("Content-Length that is not a number", b"POST /_sandbox/communities HTTP/1.1\r\n" + HOST + b"Content-Length: x\r\n\r\n", 400),
    ("chunk size that is not hex", b"POST /_sandbox/communities HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
    ("headers over the limit", b"GET /_sandbox/ping HTTP/1.1\r\n" + HOST + b"X-Long: " + b"a" * (MAX_HEADERS + 100) + b"\r\n\r\n", 431),
    ("a transfer coding it does not know", b"POST /_sandbox/communities HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip\r\n\r\n", 501),
]


@pytest.mark.parametrize("raw, status", [a[1:] for a in OWN_ANSWERS], ids=[a[0] for a in OWN_ANSWERS])
def test_answers_waitress_makes_itself_carry_the_frame_headers(served, raw, status):
    answer = exchange(served.port, raw)
    assert status_of(answer) == status, answer[:300]
    headers = answer_headers(answer)
    for name, value in SECURITY_HEADERS.items():
        assert headers.get(name.lower()) == value, (name, answer[:600])


def test_a_500_waitress_makes_when_the_app_fails_carries_the_frame_headers():
    def broken(environ, start_response):
        raise RuntimeError("the app fails before it answers")

    with Front(broken) as front:
        answer = exchange(front.port, b"GET / HTTP/1.1\r\n" + HOST + b"\r\n")
    assert status_of(answer) == 500, answer[:300]
    headers = answer_headers(answer)
    assert {name: headers.get(name.lower()) for name in SECURITY_HEADERS} == SECURITY_HEADERS, answer[:600]


# -- connections that take no bytes ----------------------------------------------------


def test_a_reader_that_stops_is_cut_off_and_a_crowd_still_leaves_room(tmp_path):
    """An answer too large for the kernel's buffers, never read, then every connection slot taken by silent ones."""
    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, idle_timeout=2) as sb:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        pad = "a" * 1900  # each order then takes about 6 KB of the listing
        url = "http://127.0.0.1:9/" + pad
        for _ in range(beyond_the_kernel_buffers() // 6000 + 1):
            sb.service.create_payment(
                dict(wire.create_fields(return_url=url, user_notify_url=url, recipient_account=pad + "@example.com"))
            )
        stuck = stuck_reader(sb.port, b"GET /_sandbox/orders HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % sb.port)
        crowd = []
        try:
            for _ in range(MAX_CONNECTIONS):  # as many as the server keeps open, and then some in its listen queue
                crowd.append(socket.create_connection(("127.0.0.1", sb.port), timeout=WAIT))
            connection = HTTPConnection("127.0.0.1", sb.port, timeout=2 * WAIT)
            try:
                connection.request("GET", "/_sandbox/ping")
                assert connection.getresponse().status == 200
            finally:
                connection.close()
            assert closes(stuck), "the connection that reads nothing was never closed"
        finally:
            stuck.close()
            for sock in crowd:
                sock.close()


# -- the clock ----------------------------------------------------------------------


def test_idle_arriving_and_stuck_connections_are_timed_on_the_clock_given():
    """An hour of a manual clock passes in an instant; on the real one all three would stay open for that hour."""
    big = b"x" * beyond_the_kernel_buffers()

    def app(environ, start_response):
        body = big if environ["PATH_INFO"] == "/big" else b"ok"
        start_response("200 OK", [("Content-Length", str(len(body)))])
        return [body]

    clock = ManualClock(start=0.0)  # far behind both system clocks: a time read off either would never look an hour old
    # one thread: requests are served one after another, each to its end, in the order they came
    options = dict(clock=clock, threads=1, channel_timeout=3600, cleanup_interval=60, outbuf_high_watermark=2 * len(big))
    with Front(app, **options) as front:
        idle = socket.create_connection(("127.0.0.1", front.port), timeout=WAIT)
        idle.sendall(b"GET / HTTP/1.1\r\n" + HOST + b"\r\n")
        assert idle.recv(100).startswith(b"HTTP/1.1 200 ")  # answered, and kept open for a next request
        arriving = socket.create_connection(("127.0.0.1", front.port), timeout=WAIT)
        arriving.sendall(b"GET / HTTP/1.1\r\n" + HOST + b"X-Slow: ")
        stuck = stuck_reader(front.port, b"GET /big HTTP/1.1\r\n" + HOST + b"\r\n")
        try:
            # answered only once the requests before it are over, so nothing of theirs moves after the jump
            assert status_of(exchange(front.port, b"GET / HTTP/1.1\r\n" + HOST + b"\r\n")) == 200
            clock.advance(3000)
            arriving.sendall(b"a")  # not silent for an hour, but arriving for longer than that
            clock.advance(600 + 60)
            for name, sock in [("idle", idle), ("arriving", arriving), ("stuck", stuck)]:
                assert closes(sock), f"the {name} connection outlived the clock's hour"
            fresh = exchange(front.port, b"GET / HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
            assert status_of(fresh) == 200, fresh  # a connection made after the jump starts its time anew
        finally:
            for sock in (idle, arriving, stuck):
                sock.close()
