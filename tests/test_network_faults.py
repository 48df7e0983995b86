"""Faulty servers, written with raw sockets on 127.0.0.1: whatever urllib
raises passes through unchanged, every reply that arrives whole is
interpreted by the envelope rules, and repeating a fault leaves nothing
behind."""

from __future__ import annotations

import gc
import http.client
import socket
import sysconfig
import threading
import urllib.error
from collections.abc import Callable, Iterator

import pytest

import zentov_pay
from test_leaks import BLOCK_TOLERANCE, UNDER_ASAN, block_growth, resident_bytes

Behaviour = Callable[[socket.socket, bytes, threading.Event], None]


class RawServer:
    """Accepts one connection at a time on its own thread, reads the request
    (head and Content-Length body), then lets `behaviour` do anything with
    the socket (given an event set when the server stops); the connection is
    closed afterwards, and `handled` released once."""

    def __init__(self, behaviour: Behaviour) -> None:
        self.behaviour = behaviour
        self.handled = threading.Semaphore(0)
        self._stop = threading.Event()
        self._sock = socket.create_server(("127.0.0.1", 0), backlog=64)
        self._sock.settimeout(0.05)  # how often the accept loop looks at the stop event
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (TimeoutError, OSError):
                continue
            with conn:
                conn.settimeout(None)
                try:
                    self.behaviour(conn, read_request(conn), self._stop)
                except OSError:
                    pass  # the client went away first
            self.handled.release()

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self._sock.close()


def read_request(conn: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 1 << 20:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def send(raw: bytes) -> Behaviour:
    return lambda conn, request, stop: conn.sendall(raw)


def wait_for_client_close(conn: socket.socket, stop: threading.Event) -> None:
    """Holds the connection open until the client closes it or the server stops."""
    conn.settimeout(0.05)  # how often it looks at the stop event
    while not stop.is_set():
        try:
            if not conn.recv(65536):
                return
        except TimeoutError:
            pass


def hang(conn: socket.socket, request: bytes, stop: threading.Event) -> None:
    wait_for_client_close(conn, stop)


def head_then_hang(conn: socket.socket, request: bytes, stop: threading.Event) -> None:
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\"")
    wait_for_client_close(conn, stop)


def reset(conn: socket.socket, request: bytes, stop: threading.Event) -> None:
    # SO_LINGER with a zero timeout: close() sends RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


@pytest.fixture
def raw_server(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[[Behaviour], RawServer]]:
    servers: list[RawServer] = []

    def start(behaviour: Behaviour) -> RawServer:
        server = RawServer(behaviour)
        servers.append(server)
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", server.url)
        return server

    yield start
    for server in servers:
        server.close()


def create(c: zentov_pay.Client) -> object:
    return c.create_payment(1, "CNY", "r", "n")


def query(c: zentov_pay.Client) -> object:
    return c.query_order("A1")


OPERATIONS = [pytest.param(create, id="create_payment"), pytest.param(query, id="query_order")]

CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

# (id, what the server does, the exception that passes through, check of it)
PASSED_THROUGH = [
    ("content-length-100-sent-10", send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
     http.client.IncompleteRead, lambda e: e.partial == b"0123456789" and e.expected == 90),
    ("error-status-cut-body", send(b"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n0123456789"),
     http.client.IncompleteRead, lambda e: e.partial == b"0123456789"),
    ("chunked-cut-mid-chunk", send(CHUNKED + b"20\r\n{\"data\": {\"order_"),
     http.client.IncompleteRead, lambda e: True),
    ("chunked-bad-size", send(CHUNKED + b"zz\r\n{}\r\n0\r\n\r\n"),
     http.client.IncompleteRead, lambda e: True),
    ("closed-before-status", send(b""), http.client.RemoteDisconnected, lambda e: True),
    ("reset-before-status", reset, ConnectionResetError, lambda e: True),
    ("garbage-status-line", send(b"HELLO THERE\r\n\r\n"), http.client.BadStatusLine, lambda e: True),
    ("status-out-of-range", send(b"HTTP/1.1 1000 Big\r\nContent-Length: 0\r\n\r\n"), http.client.BadStatusLine,
     lambda e: True),
    ("too-many-headers", send(b"HTTP/1.1 200 OK\r\n" + b"X-A: b\r\n" * 101 + b"\r\n"), http.client.HTTPException,
     lambda e: "got more than 100 headers" in str(e)),
    ("header-line-too-long", send(b"HTTP/1.1 200 OK\r\nX-A: " + b"a" * 70000 + b"\r\n\r\n"), http.client.LineTooLong,
     lambda e: True),
]


# What the README tells an application to catch around a request: the
# module's own errors, urllib's OSErrors, and http.client's exceptions, most
# of which (IncompleteRead, BadStatusLine, LineTooLong, ...) are no OSError.
APPLICATION_CATCHES = (RuntimeError, OSError, http.client.HTTPException)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("behaviour, error, check", [pytest.param(*c[1:], id=c[0]) for c in PASSED_THROUGH])
def test_transport_failures_pass_through(raw_server, client, operation, behaviour, error, check):
    raw_server(behaviour)
    with pytest.raises(error) as e:
        operation(client)
    assert type(e.value) is error
    assert check(e.value), repr(e.value)
    assert isinstance(e.value, APPLICATION_CATCHES)


# (id, raw reply, the RuntimeError message, or None for a successful call)
WHOLE_REPLIES = [
    ("204-no-body", b"HTTP/1.1 204 No Content\r\n\r\n", "HTTP 204: "),
    ("304-no-body", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "HTTP 304: "),
    ("999-status", b"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nhi", "HTTP 999: hi"),
    ("http-1.0-close-delimited-500", b"HTTP/1.0 500 Oops\r\n\r\nno length", "HTTP 500: no length"),
    ("close-delimited-200-cut-json", b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"data\": {",
     "Invalid JSON: parse error at line 1, column 11: "),
    ("invalid-utf8-500", b"HTTP/1.1 500 X\r\nContent-Length: 6\r\n\r\nab\xff\xe2\x82c", "HTTP 500: ab\ufffd\ufffdc"),
    ("close-delimited-200", b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"data\": {\"order_id\": \"A1\"}}", None),
    ("chunked-200", CHUNKED + b"6\r\n{\"data\r\n9\r\n\": {}}   \r\n0\r\n\r\n", None),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("raw, message", [pytest.param(*c[1:], id=c[0]) for c in WHOLE_REPLIES])
def test_replies_that_arrive_whole(raw_server, client, operation, raw, message):
    raw_server(send(raw))
    if message is None:
        assert operation(client).order_id in ("A1", "")
        return
    with pytest.raises(RuntimeError) as e:
        operation(client)
    assert type(e.value) is RuntimeError
    assert str(e.value).startswith(message) if message.endswith(": ") else str(e.value) == message


@pytest.fixture
def timeout_half_second() -> Iterator[None]:
    old = socket.getdefaulttimeout()
    socket.setdefaulttimeout(0.5)
    yield
    socket.setdefaulttimeout(old)


def is_timeout(e: BaseException) -> bool:
    """The host's own time-out: TimeoutError itself, or URLError wrapping it."""
    if isinstance(e, urllib.error.URLError):
        return isinstance(e.reason, TimeoutError)
    return type(e) is TimeoutError


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("behaviour", [pytest.param(hang, id="never-answers"),
                                       pytest.param(head_then_hang, id="stalls-mid-body")])
def test_silent_server_times_out_with_the_host_exception(raw_server, client, timeout_half_second, operation, behaviour):
    raw_server(behaviour)
    with pytest.raises((TimeoutError, urllib.error.URLError)) as e:
        operation(client)
    assert is_timeout(e.value), repr(e.value)
    assert isinstance(e.value, APPLICATION_CATCHES)


def test_a_retry_after_a_time_out_is_a_second_order(raw_server, client, timeout_half_second):
    """The service got the first request and may have opened the order; the
    retry differs from it only in timestamp and nonce, so nothing lets the
    service tell it from a new order (there is no idempotency key)."""
    received: list[bytes] = []

    def takes_the_order_then_stalls(conn: socket.socket, request: bytes, stop: threading.Event) -> None:
        received.append(request.partition(b"\r\n\r\n")[2])
        wait_for_client_close(conn, stop)

    server = raw_server(takes_the_order_then_stalls)
    for _ in range(2):
        with pytest.raises((TimeoutError, urllib.error.URLError)) as e:
            create(client)
        assert is_timeout(e.value), repr(e.value)
    # The server may reach a request only after its sender has given up.
    for _ in range(2):
        server.handled.acquire()
    assert len(received) == 2
    first, second = (dict(pair.split(b"=", 1) for pair in body.split(b"&")) for body in received)
    differing = {name for name in first if first[name] != second[name]}
    assert differing <= {b"timestamp", b"nonce"} and b"nonce" in differing
    assert set(first) == set(second)


HUGE = 100 * 1024 * 1024
# A free-threaded CPython allocates through mimalloc, which keeps freed
# 100 MB blocks mapped and hands them back to the system later, on some
# later allocation: its resident size after such replies swings by hundreds
# of MB either way, and says nothing about what the module keeps.
FREED_MEMORY_RETURNED = not sysconfig.get_config_var("Py_GIL_DISABLED")


@pytest.fixture(scope="module")
def huge_body() -> bytes:
    # A recognisable pattern, so a truncated or shifted copy would show.
    return (b"0123456789abcdef" * (HUGE // 16 + 1))[:HUGE - 4] + b"tail"


@pytest.mark.parametrize("operation", OPERATIONS)
def test_100_mb_error_body_is_the_whole_message(raw_server, client, operation, huge_body):
    head = f"HTTP/1.1 500 Internal Server Error\r\nContent-Length: {len(huge_body)}\r\n\r\n".encode()
    raw_server(lambda conn, request, stop: (conn.sendall(head), conn.sendall(huge_body)))
    with pytest.raises(RuntimeError) as e:
        operation(client)
    message = str(e.value)
    assert len(message) == len("HTTP 500: ") + HUGE
    assert message.startswith("HTTP 500: 0123456789abcdef0123") and message.endswith("tail")
    # Spot checks through the middle, without printing anything that large.
    for offset in range(0, HUGE - 4, HUGE // 7):
        assert message[10 + offset] == "0123456789abcdef"[offset % 16]
    del e, message
    if not UNDER_ASAN and FREED_MEMORY_RETURNED:
        gc.collect()
        before = resident_bytes()
        for _ in range(2):
            with pytest.raises(RuntimeError):
                operation(client)
        gc.collect()
        # Two more 100 MB replies: nothing of them may stay behind.
        assert resident_bytes() - before < 50 << 20


# Faults repeated to check that nothing stays behind; these fail fast.
LEAK_FAULTS = [
    pytest.param(send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), http.client.IncompleteRead,
                 id="content-length-mismatch"),
    pytest.param(send(b"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n0123456789"), http.client.IncompleteRead,
                 id="error-status-cut-body"),
    pytest.param(send(b""), http.client.RemoteDisconnected, id="closed-before-status"),
    pytest.param(send(b"HTTP/1.1 204 No Content\r\n\r\n"), RuntimeError, id="204"),
    pytest.param(send(b"HTTP/1.1 500 X\r\nContent-Length: 3\r\n\r\na\xffb"), RuntimeError, id="invalid-utf8-500"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="block counts are meaningless under ASan / PYTHONMALLOC=malloc")
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("behaviour, error", LEAK_FAULTS)
def test_repeated_faults_keep_no_blocks(raw_server, client, operation, behaviour, error):
    server = raw_server(behaviour)

    def call() -> None:
        try:
            operation(client)
        except error:
            pass
        server.handled.acquire()

    assert block_growth(call, 600, warmup=300) < BLOCK_TOLERANCE


@pytest.mark.skipif(UNDER_ASAN, reason="block counts are meaningless under ASan / PYTHONMALLOC=malloc")
def test_repeated_time_outs_keep_no_blocks(raw_server, client):
    raw_server(hang)
    old = socket.getdefaulttimeout()
    socket.setdefaulttimeout(0.002)

    def call() -> None:
        try:
            query(client)
        except (TimeoutError, urllib.error.URLError):
            pass

    try:
        assert block_growth(call, 300, warmup=100) < BLOCK_TOLERANCE
    finally:
        socket.setdefaulttimeout(old)
