"""Whatever a client sends, the stand-in answers it with a 4xx (or closes the connection) and keeps serving.

Malformed HTTP goes over raw sockets to a stand-in served by the command line, as
a developer runs it, its threads on small stacks as some images give them; values
the routes refuse go through urllib; and a property test throws generated
requests at every route and looks for any 5xx.
"""

from __future__ import annotations

from http.client import HTTPConnection
import json
import os
import re
import select
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sandbox_wire import Server, Wire, exchange, http, status_of

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox import __main__ as cli
from zentov_pay_sandbox.checks import MAX_JSON_DEPTH, ApiError, check_json_depth
from zentov_pay_sandbox.web import create_app

IDLE_TIMEOUT = 1


THREAD_STACK = 1 << 20
"""Bytes of stack each thread of the served stand-in gets: 1 MiB, as on python:*-alpine images (glibc gives 8)."""


@pytest.fixture(scope="module")
def served(cli_env, tmp_path_factory):
    """`serve` in a child process whose threads get THREAD_STACK bytes of stack (a sitecustomize sets it first)."""
    folder = tmp_path_factory.mktemp("served")
    (folder / "sitecustomize.py").write_text(f"import threading\nthreading.stack_size({THREAD_STACK})\n")
    env = {**cli_env, "PYTHONPATH": f"{folder}{os.pathsep}{cli_env['PYTHONPATH']}"}
    db = str(folder / "sandbox.sqlite3")
    server = Server(env, "--port", "0", "--db", db, "--quiet", "--idle-timeout", str(IDLE_TIMEOUT))
    yield server
    code, _ = server.stop()
    assert code == 0


def chunked(size: int) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (n, b"a" * n) for n in [0x8000] * (size // 0x8000) + [size % 0x8000] if n) + b"0\r\n\r\n"


# (case, request after the request line and Host, expected status: None = closed without an answer)
MALFORMED = [
    ("chunk size far beyond what follows", b"Transfer-Encoding: chunked\r\n\r\n7fffffff\r\nnonce=", None),
    ("chunk size of 40 hex digits", b"Transfer-Encoding: chunked\r\n\r\n" + b"f" * 40 + b"\r\nnonce=\r\n0\r\n\r\n", None),
    ("chunk size that is not hex", b"Transfer-Encoding: chunked\r\n\r\nzz\r\nnonce=\r\n0\r\n\r\n", 400),
    ("negative chunk size", b"Transfer-Encoding: chunked\r\n\r\n-5\r\nnonce=\r\n0\r\n\r\n", 400),
    ("Content-Length beyond the body", b"Content-Length: 1000\r\n\r\naction=pay", None),
    ("Content-Length that is not a number", b"Content-Length: abc\r\n\r\naction=pay", 400),
    ("Content-Length over the body limit", b"Content-Length: 300000\r\n\r\naction=pay", 413),
    ("chunked body over the body limit", b"Transfer-Encoding: chunked\r\n\r\n" + chunked(300_000), 413),
    ("8000 headers", b"".join(b"X-H%d: v\r\n" % i for i in range(8000)) + b"\r\n", 431),
    ("one 100 KB header", b"X-Long: " + b"a" * 100_000 + b"\r\n\r\n", 431),
]


@pytest.mark.parametrize("raw, expected", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_http_is_refused_and_the_next_request_served(served, raw, expected):
    port = int(served.base_url.rsplit(":", 1)[1])
    host = b"Host: 127.0.0.1:%d\r\n" % port
    answer = exchange(port, b"POST /_sandbox/communities HTTP/1.1\r\n" + host + raw)
    assert status_of(answer) == expected, answer[:300]
    assert http("GET", served.base_url + "/_sandbox/ping")[0] == 200


@pytest.mark.parametrize(
    "raw",
    [
        # the bare request that made the old server read past its buffer and die with SIGSEGV
        b"POST /pay/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nnonce=",
        b"\x00\x01\x02 hello\r\n\r\n",
        b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\n\r\n",
        b"GET /\r\n\r\n",
    ],
    ids=["bare chunked request", "binary start line", "100 KB request line", "no version"],
)
def test_broken_requests_never_reach_a_2xx_or_5xx(served, raw):
    port = int(served.base_url.rsplit(":", 1)[1])
    answer = exchange(port, raw)
    assert answer == b"" or 400 <= status_of(answer) < 500, answer[:300]
    assert http("GET", served.base_url + "/_sandbox/ping")[0] == 200


def test_stalled_connections_are_closed_and_pin_nothing(served):
    port = int(served.base_url.rsplit(":", 1)[1])
    stalled = []
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(b"POST /pay/x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 10\r\n\r\nabc" % port)
        stalled.append(sock)
    try:
        assert http("GET", served.base_url + "/_sandbox/ping")[0] == 200  # served while they stall
        started = time.monotonic()
        for sock in stalled:
            assert sock.recv(100) == b""  # closed by the server, not by our 10 s time-out
        assert time.monotonic() - started < 3 * IDLE_TIMEOUT + 2
    finally:
        for sock in stalled:
            sock.close()


# -- framing that RFC 9112 says to refuse ---------------------------------------

PING = b"GET /_sandbox/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
# (case, request, the one status answered before the connection closes)
FRAMING = [
    (
        "Content-Length and Transfer-Encoding, a request after the body",
        b"POST /_sandbox/communities HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 5\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + PING,
        400,
    ),
    (
        "Transfer-Encoding in HTTP/1.0",
        b"POST /_sandbox/communities HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        + PING,
        400,
    ),
    ("HTTP/9.9", b"GET /_sandbox/ping HTTP/9.9\r\nHost: 127.0.0.1:%d\r\n\r\n" + PING, 505),
    ("HTTP/2.0 in an HTTP/1 start line", b"GET /_sandbox/ping HTTP/2.0\r\nHost: 127.0.0.1:%d\r\n\r\n", 505),
]


@pytest.mark.parametrize("raw, status", [f[1:] for f in FRAMING], ids=[f[0] for f in FRAMING])
def test_bad_framing_gets_one_refusal_and_the_connection_closes(served, raw, status):
    port = int(served.base_url.rsplit(":", 1)[1])
    answer = exchange(port, raw.replace(b"%d", b"%d" % port), half_close=False)
    assert status_of(answer) == status, answer[:300]
    assert len(re.findall(rb"HTTP/1\.[01] \d{3} ", answer)) == 1, answer  # nothing after the refused request was served
    # the same connection reused for good requests: both answered (the server does pipeline)
    assert exchange(port, (PING + PING) % (port, port)).count(b"HTTP/1.1 200 OK") == 2


# -- requests that trickle in, and a crowd of them -----------------------------


def test_a_request_trickling_in_is_cut_after_the_idle_timeout(served):
    """Each byte comes well within the idle timeout; the request as a whole may not take longer."""
    port = int(served.base_url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /_sandbox/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
        for sent in range(200):  # 200 x 0.1 s: far beyond the 1 s allowed
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                break
            try:
                sock.sendall(b"X")
            except OSError:
                break
        else:
            pytest.fail("a request trickling in was never cut")
        try:
            assert sock.recv(100) == b""  # closed, with nothing served
        except ConnectionResetError:
            pass


def test_a_crowd_of_slow_connections_leaves_room_for_the_dashboard_and_the_api(tmp_path):
    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, idle_timeout=600) as sb:
        crowd = []
        try:
            for _ in range(300):  # more than the connections the server keeps open
                sock = socket.create_connection(("127.0.0.1", sb.port), timeout=30)
                sock.sendall(b"GET /_sandbox/dashboard HTTP/1.1\r\nX-Slow: ")
                crowd.append(sock)
            for path in ("/_sandbox/dashboard", "/_sandbox/ping"):
                connection = HTTPConnection("127.0.0.1", sb.port, timeout=60)
                try:
                    connection.request("GET", path)
                    assert connection.getresponse().status == 200, path
                finally:
                    connection.close()
        finally:
            for sock in crowd:
                sock.close()


# -- values the routes refuse -------------------------------------------------

NOT_STRINGS = [{"a": 1}, [1], True, False, 1, 1.5]


@pytest.mark.parametrize("verb, before", [("fail", None), ("cancel", None), ("refund", "pay")])
def test_a_reason_that_is_not_a_string_is_refused(sandbox, wire, receiver, verb, before):
    order_id = wire.create_ok(user_notify_url=receiver.url)
    if before:
        getattr(sandbox, before)(order_id)
    state, deliveries = sandbox.order(order_id)["state"], len(sandbox.deliveries(order_id))
    for reason in NOT_STRINGS:
        status, _, body = http(
            "POST", f"{sandbox.base_url}/_sandbox/orders/{order_id}/{verb}",
            json.dumps({"reason": reason}).encode(), {"Content-Type": "application/json"},
        )
        assert status == 400, (reason, body)
        assert json.loads(body)["detail"].startswith("reason must be a string, got "), body
    assert sandbox.order(order_id)["state"] == state
    assert len(sandbox.deliveries(order_id)) == deliveries


@pytest.mark.parametrize(
    "path, payload, detail",
    [
        *[("/_sandbox/faults", {"community_key": key, "bad_signature": True}, "community_key must be a string") for key in NOT_STRINGS],
        *[("/_sandbox/communities", body, "send a JSON object") for body in ([], [{"name": "x"}], 1, "shop", True)],
        *[("/_sandbox/communities", {"name": name}, "name must be a string") for name in NOT_STRINGS],
    ],
)
def test_json_of_the_wrong_shape_is_refused(sandbox, path, payload, detail):
    communities = len(sandbox.service.communities_faults())
    status, _, body = http(
        "POST", sandbox.base_url + path, json.dumps(payload).encode(), {"Content-Type": "application/json"}
    )
    assert status == 400 and json.loads(body)["detail"].startswith(detail), body
    assert len(sandbox.service.communities_faults()) == communities
    assert sandbox.faults().bad_signature is False


@pytest.mark.parametrize("field", ["return_url", "user_notify_url"])
@pytest.mark.parametrize("char", ["\r", "\n", "\r\n", "\t", "\x00", "\x1b", "\x7f", "\x85"], ids=repr)
def test_urls_with_control_characters_are_refused_when_the_order_is_created(wire, field, char):
    status, body = wire.create(**{field: f"http://127.0.0.1:9/back{char}Set-Cookie: a=b"})
    assert status == 400
    assert body["detail"].startswith(f"{field} must be an absolute http(s) URL"), body


# Well-formed, and far deeper than the json module can follow: the recursion of its parser overflows
# a 1 MiB thread stack from some thousand levels on (8,000 to 9,000 on CPython 3.13 and later)
# and the process dies with SIGSEGV, unless the nesting is refused before the parser sees it.
DEEP = b"[" * 100_000 + b"]" * 100_000
DEEP_UTF16 = ("[" * 60_000 + "]" * 60_000).encode("utf-16")  # json.loads reads UTF-16 and UTF-32 too
SURROGATE = '"\\ud800"'  # JSON text for a lone surrogate


@pytest.mark.parametrize(
    "path, body, detail",
    [
        ("/_sandbox/communities", DEEP, "the JSON body nests too deeply"),
        ("/_sandbox/faults", DEEP, "the JSON body nests too deeply"),
        ("/_sandbox/orders/{order}/fail", DEEP, "the JSON body nests too deeply"),
        ("/_sandbox/communities", DEEP_UTF16, "the JSON body nests too deeply"),
        ("/_sandbox/communities", b'{"name": %s}' % SURROGATE.encode(), "name holds a lone surrogate"),
        ("/_sandbox/faults", b'{"community_key": %s}' % SURROGATE.encode(), "community_key holds a lone surrogate"),
        ("/_sandbox/orders/{order}/fail", b'{"reason": %s}' % SURROGATE.encode(), "reason holds a lone surrogate"),
    ],
    ids=["deep communities", "deep faults", "deep verb", "deep UTF-16", "surrogate name", "surrogate community_key",
         "surrogate reason"],
)
def test_json_the_parser_or_the_database_cannot_take_is_refused(served, path, body, detail):
    wire = Wire(served.base_url, served.community_key, served.sponsor_key)
    order_id = wire.create_ok()
    status, _, answer = http(
        "POST", served.base_url + path.format(order=order_id), body, {"Content-Type": "application/json"}
    )
    assert (status, json.loads(answer)["detail"][: len(detail)]) == (400, detail), answer
    _, _, shown = http("GET", f"{served.base_url}/_sandbox/orders/{order_id}")
    assert json.loads(shown)["data"]["state"] == "pending"


# text full of what would be nesting outside a string; the CJK characters hold the bytes of '[', '"' and '\\' in UTF-16
TRICKY = st.text(st.sampled_from('[]{}"\\:, a\u5b22\u225b\u5c5b\u7b5d'), max_size=12)


@settings(max_examples=300, deadline=None)
@given(
    depth=st.integers(MAX_JSON_DEPTH - 1, MAX_JSON_DEPTH + 1) | st.integers(2, 2 * MAX_JSON_DEPTH),
    shape=st.integers(0, 2 ** (2 * MAX_JSON_DEPTH) - 1),  # bit i: level i is an object (1) or an array (0)
    first=st.integers(0, 2 * MAX_JSON_DEPTH),
    texts=st.lists(TRICKY, min_size=1, max_size=3),
    encoding=st.sampled_from(["utf-8", "utf-8-sig", "utf-16-le", "utf-16-be", "utf-32"]),
)
def test_the_depth_check_counts_the_nesting_the_parser_follows(depth, shape, first, texts, encoding):
    branches: list[object] = [texts]
    for level in range(depth - 2):
        key = texts[level % len(texts)]
        branches.append({key: branches[-1]} if shape >> level & 1 else [key, branches[-1]])
    value = [branches[min(first, len(branches) - 1)], branches[-1]]  # a branch closes, then the deepest opens
    body = json.dumps(value, ensure_ascii=False).encode(encoding)
    if depth > MAX_JSON_DEPTH:
        with pytest.raises(ApiError, match="^the JSON body nests too deeply$"):
            check_json_depth(body)
    else:
        check_json_depth(body)
        assert json.loads(body) == value


def test_a_lone_surrogate_from_the_command_line_is_one_line(cli_env, tmp_path):
    db = tmp_path / "sandbox.sqlite3"
    with Sandbox(db=db, port=0) as sb:
        order_id = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok()
    result = subprocess.run(  # bytes that are no UTF-8 reach Python as lone surrogates
        [sys.executable, "-m", "zentov_pay_sandbox", "fail", order_id, "--db", str(db), "--reason", b"\xed\xa0\x80"],
        env=cli_env, capture_output=True, timeout=30,
    )
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "zentov-sandbox: reason holds a lone surrogate (\\ud800-\\udfff), which is not text (HTTP 400)"
    ]


def test_a_stored_return_url_that_cannot_be_sent_to_leaves_the_payer_on_the_page(tmp_path):
    """A database written before URLs were checked may hold one; paying must not end in a 500."""
    db = tmp_path / "sandbox.sqlite3"
    with Sandbox(db=db, port=0) as sb:
        order_id = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok(return_url="http://127.0.0.1:9/back")
        with sqlite3.connect(db) as conn:
            conn.execute("UPDATE orders SET return_url = 'http://a..b/thanks' WHERE order_id = ?", (order_id,))
        status, headers, page = http(
            "POST", f"{sb.base_url}/pay/{order_id}", b"action=pay", {"Content-Type": "application/x-www-form-urlencoded"}
        )
        assert status == 200 and headers["Content-Type"].startswith("text/html")
        assert b"Payment complete" in page and sb.order(order_id)["state"] == "paid"


# -- no input gets a 5xx ------------------------------------------------------

def routes(service) -> list[tuple[str, str]]:
    """(method, path template) of every route the app has, {segment} for each variable part."""
    app = create_app(service)
    out = []
    for rule in app.url_map.iter_rules():
        template = re.sub(r"<(?:[^:>]+:)?([^>]+)>", lambda m: "{" + m[1] + "}", rule.rule)
        out.extend((method, template) for method in sorted(rule.methods - {"HEAD", "OPTIONS"}))
    return out


# the two faults whose whole point is a 500 or a long wait stay off; the rest are fair game
NAMES = st.sampled_from(
    ["community_key", "sponsor_key", "timestamp", "nonce", "amount", "currency", "recipient_account",
     "user_notify_url", "return_url", "pay_mode", "signature", "order_id", "reason", "name", "action", "verb",
     "do", "duplicate_callbacks", "late_callbacks", "late_hold", "bad_signature"]
) | st.text(max_size=8).filter(lambda name: name not in ("api_error", "api_delay"))
TEXT = st.text(st.characters(exclude_categories=()), max_size=20)  # lone surrogates too, as JSON may carry them
JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | TEXT,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(NAMES, inner, max_size=3),
    max_leaves=8,
)
BODIES = st.one_of(
    st.none(),
    st.binary(max_size=300).map(lambda raw: (raw, "application/octet-stream")),
    JSON.map(lambda value: (json.dumps(value).encode(), "application/json")),
    st.dictionaries(NAMES, JSON, max_size=5).map(lambda value: (json.dumps(value).encode(), "application/json")),
    (st.integers(1, 5000) | st.sampled_from([1500, 5000])).map(lambda depth: (b"[" * depth, "application/json")),
    st.integers(1, 3000).map(lambda depth: (b'{"reason":' * depth, "application/json")),
    st.dictionaries(NAMES, st.text(max_size=30), max_size=6).map(
        lambda fields: (urllib.parse.urlencode(fields).encode(), "application/x-www-form-urlencoded")
    ),
)


def test_no_request_gets_a_5xx(tmp_path):
    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, fast_retries=True) as sb:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        orders = [wire.create_ok(user_notify_url="http://127.0.0.1:9/notify") for _ in range(3)]
        sb.pay(orders[1])
        segment = st.sampled_from(orders) | st.text(max_size=12)
        every_route = routes(sb.service)

        @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
        @given(
            route=st.sampled_from(every_route),
            order=segment,
            verb=st.sampled_from(["pay", "fail", "cancel", "expire", "settle", "refund", "resend"]) | st.text(max_size=8),
            query=st.dictionaries(NAMES, st.text(max_size=20), max_size=4),
            body=BODIES,
        )
        def check(route, order, verb, query, body):
            method, template = route
            path = template.format(
                order_id=urllib.parse.quote(order, safe=""),
                verb=urllib.parse.quote(verb, safe=""),
                filename=urllib.parse.quote(order, safe=""),
            )
            if query:
                path += "?" + urllib.parse.urlencode(query)
            connection = HTTPConnection("127.0.0.1", sb.port, timeout=10)
            try:
                data, content_type = body or (None, None)
                connection.request(method, path, body=data, headers={"Content-Type": content_type} if content_type else {})
                response = connection.getresponse()
                answer = response.read()
            finally:
                connection.close()
            assert response.status < 500, (method, path, body, answer[:300])

        check()


# -- the command line's numbers ------------------------------------------------

NUMERIC_FLAGS = ["--port", "--max-attempts", "--expire-after", "--royalty-rate", "--clock-skew", "--idle-timeout",
                 "--fault-api-delay", "--fault-late-hold"]
NUMBERS = st.one_of(
    st.integers(-10**20, 10**20).map(str),
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.sampled_from(["nan", "inf", "-inf", "1e12", "1e308", "-0", "0x10", "1_000", " 5", "", "1e-400"]),
)


def test_no_number_on_the_command_line_makes_a_traceback_or_a_5xx(tmp_path, capsys):
    """serve's numeric flags: refused by the parser with one line, or a stand-in that answers every route."""

    @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
    @given(flag=st.sampled_from(NUMERIC_FLAGS), value=NUMBERS)
    def check(flag, value):
        try:
            args = cli._parser().parse_args(["serve", "--db", ":memory:", "--port", "0", "--quiet", flag, value])
        except SystemExit as exc:
            assert exc.code == 2
            err = capsys.readouterr().err
            assert f"error: argument {flag}" in err and "Traceback" not in err, err
            return
        args.port = 0  # the flag may have asked for a fixed one
        args.fault_api_delay = 0.0  # a delay is that fault's whole point; its number was taken, that is what counts
        with cli.sandbox_from(args) as sb:
            wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
            status, body = wire.create(timestamp=str(int(time.time() + args.clock_skew)))
            assert status < 500, body
            order_id = body["data"]["order_id"] if status == 200 else sb.service.create_payment(
                dict(wire.create_fields(timestamp=str(int(time.time() + args.clock_skew))))
            )
            assert wire.query(order_id, timestamp=str(int(time.time() + args.clock_skew)))[0] < 500
            for path in (f"/pay/{order_id}", "/_sandbox/dashboard", "/_sandbox/orders"):
                assert http("GET", sb.base_url + path)[0] < 500, path

    check()
