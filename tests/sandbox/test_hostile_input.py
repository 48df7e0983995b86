"""Whatever a client sends, the stand-in answers it with a 4xx (or closes the connection) and keeps serving.

Malformed HTTP goes over raw sockets to a stand-in served by the command line, as
a developer runs it; values the routes refuse go through urllib; and a property
test throws generated requests at every route and looks for any 5xx.
"""

from __future__ import annotations

from http.client import HTTPConnection
import json
import socket
import time
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sandbox_wire import CREATE_PATH, QUERY_PATH, Server, Wire, exchange, http, status_of

from zentov_pay_sandbox import Sandbox

IDLE_TIMEOUT = 1


@pytest.fixture(scope="module")
def served(cli_env, tmp_path_factory):
    db = str(tmp_path_factory.mktemp("served") / "sandbox.sqlite3")
    server = Server(cli_env, "--port", "0", "--db", db, "--quiet", "--idle-timeout", str(IDLE_TIMEOUT))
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
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET /\r\n\r\n",
    ],
    ids=["bare chunked request", "binary start line", "100 KB request line", "unknown HTTP version", "no version"],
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


# -- no input gets a 5xx ------------------------------------------------------

ROUTES = [
    ("POST", CREATE_PATH),
    ("GET", QUERY_PATH),
    ("GET", "/pay/{order}"),
    ("POST", "/pay/{order}"),
    ("GET", "/_sandbox/ping"),
    ("GET", "/_sandbox/community"),
    ("POST", "/_sandbox/communities"),
    ("GET", "/_sandbox/orders"),
    ("GET", "/_sandbox/orders/{order}"),
    ("POST", "/_sandbox/orders/{order}/{verb}"),
    ("GET", "/_sandbox/deliveries"),
    ("GET", "/_sandbox/faults"),
    ("POST", "/_sandbox/faults"),
    ("DELETE", "/_sandbox/faults"),
    ("GET", "/_sandbox/dashboard"),
    ("POST", "/_sandbox/dashboard/orders/{order}"),
    ("POST", "/_sandbox/dashboard/faults"),
]
# the two faults whose whole point is a 500 or a long wait stay off; the rest are fair game
NAMES = st.sampled_from(
    ["community_key", "sponsor_key", "timestamp", "nonce", "amount", "currency", "recipient_account",
     "user_notify_url", "return_url", "pay_mode", "signature", "order_id", "reason", "name", "action", "verb",
     "do", "duplicate_callbacks", "late_callbacks", "late_hold", "bad_signature"]
) | st.text(max_size=8).filter(lambda name: name not in ("api_error", "api_delay"))
JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | st.text(max_size=20),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(NAMES, inner, max_size=3),
    max_leaves=8,
)
BODIES = st.one_of(
    st.none(),
    st.binary(max_size=300).map(lambda raw: (raw, "application/octet-stream")),
    JSON.map(lambda value: (json.dumps(value).encode(), "application/json")),
    st.dictionaries(NAMES, JSON, max_size=5).map(lambda value: (json.dumps(value).encode(), "application/json")),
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

        @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
        @given(
            route=st.sampled_from(ROUTES),
            order=segment,
            verb=st.sampled_from(["pay", "fail", "cancel", "expire", "settle", "refund", "resend"]) | st.text(max_size=8),
            query=st.dictionaries(NAMES, st.text(max_size=20), max_size=4),
            body=BODIES,
        )
        def check(route, order, verb, query, body):
            method, template = route
            path = template.format(order=urllib.parse.quote(order, safe=""), verb=urllib.parse.quote(verb, safe=""))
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
