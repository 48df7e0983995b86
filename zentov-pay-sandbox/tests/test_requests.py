"""Create and query requests: what is accepted, and every refusal with its status and message."""

import json
import re
import socket
import threading
import time
from contextlib import contextmanager

import pytest
import waitress
from sandbox_wire import CREATE_PATH, Wire, form, http
from waitress import wasyncore

from zentov_pay_sandbox.clock import ManualClock
from zentov_pay_sandbox.service import Service
from zentov_pay_sandbox.store import Store
from zentov_pay_sandbox.web import create_app

QUERY_MEMBERS = {
    "order_id": str,
    "pay_status": int,
    "pay_status_text": str,
    "settle_status": int,
    "settle_status_text": str,
    "refund_status": int,
    "refund_status_text": str,
    "amount": str,
    "settle_amount": str,
    "expired": str,
    "fail_reason": str,
}

AMOUNT_MSG = "amount must be a finite decimal greater than 0, such as 10 or 10.5; got '{}'"


def test_create_answers_order_id_and_pay_url_and_query_answers_exact_members(sandbox, wire):
    status, body = wire.create(amount="10.5", return_url="http://127.0.0.1:9/back?x=1 y")
    assert status == 200
    assert set(body) == {"data"} and set(body["data"]) == {"order_id", "pay_url"}
    order_id = body["data"]["order_id"]
    assert body["data"]["pay_url"] == f"{sandbox.base_url}/pay/{order_id}"

    data = wire.order(order_id)
    assert {k: type(v) for k, v in data.items()} == QUERY_MEMBERS
    assert data == {
        "order_id": order_id,
        "pay_status": 0,
        "pay_status_text": "pending",
        "settle_status": 0,
        "settle_status_text": "unsettled",
        "refund_status": 0,
        "refund_status_text": "none",
        "amount": "10.5",
        "settle_amount": "0",
        "expired": "false",
        "fail_reason": "",
    }
    assert sandbox.order(order_id)["return_url"] == "http://127.0.0.1:9/back?x=1 y"


@pytest.mark.parametrize(
    "changes",
    [
        {"amount": "10"},
        {"amount": "0.1"},
        {"amount": "0.0000001"},
        {"amount": "1000000000000000000000"},
        {"pay_mode": "direct", "recipient_account": ""},
        {"currency": "人民币", "recipient_account": "ünïcode & co+1@example.com"},
        {"user_notify_url": "https://shop.example/notify?a=1&b=2"},
    ],
    ids=lambda c: ",".join(c),
)
def test_create_accepts(wire, sandbox, changes):
    order_id = wire.create_ok(**changes)
    order = sandbox.order(order_id)
    for name, value in changes.items():
        column = {"user_notify_url": "notify_url"}.get(name, name)
        assert order[column] == value
    assert wire.order(order_id)["amount"] == changes.get("amount", "10.5")


def test_fields_arrive_in_any_order_and_percent_decoded(sandbox, wire):
    pairs = list(reversed(wire.create_fields(recipient_account="a b+c%d@example.com")))
    status, raw = wire.post_create(form(pairs))
    assert status == 200, raw
    order = sandbox.order(json.loads(raw)["data"]["order_id"])
    assert order["recipient_account"] == "a b+c%d@example.com"


CREATE_REFUSALS = [
    # (id, changes, status, detail: exact text or compiled pattern)
    ("unknown-community", {"community_key": "ck_nobody"}, 401, "unknown community_key"),
    ("empty-community", {"community_key": ""}, 401, "unknown community_key"),
    ("wrong-sponsor", {"sponsor_key": "sk_wrong"}, 401, "sponsor_key does not match community_key"),
    ("stale-timestamp", {"timestamp": "OLD"}, 400, re.compile(r"timestamp \d+ is 4[45]\d s behind the service clock \(at most 300 s either way\); check the sending machine's clock")),
    ("future-timestamp", {"timestamp": "NEW"}, 400, re.compile(r"timestamp \d+ is 4[45]\d s ahead of the service clock \(at most 300 s either way\); check the sending machine's clock")),
    ("fractional-timestamp", {"timestamp": "1700000000.5"}, 400, "timestamp must be whole unix seconds, got '1700000000.5'"),
    ("short-nonce", {"nonce": "abc"}, 400, "nonce must be 32 lower-case hex digits, got 'abc'"),
    ("upper-nonce", {"nonce": "A" * 32}, 400, f"nonce must be 32 lower-case hex digits, got '{'A' * 32}'"),
    *[
        (f"amount-{a or 'empty'}", {"amount": a}, 400, AMOUNT_MSG.format(a))
        for a in ("0", "0.00", "-0", "-1", "NaN", "inf", "-inf", "1e3", "", "abc", "10.", ".5", " 10")
    ],
    ("empty-currency", {"currency": ""}, 400, "currency must not be empty"),
    ("split-no-recipient", {"recipient_account": ""}, 400, "pay_mode 'split' requires a non-empty recipient_account"),
    ("unknown-mode", {"pay_mode": "escrow"}, 400, "unknown pay_mode 'escrow'; expected 'split' or 'direct'"),
    ("empty-mode", {"pay_mode": ""}, 400, "unknown pay_mode ''; expected 'split' or 'direct'"),
    ("notify-ftp", {"user_notify_url": "ftp://x/y"}, 400, "user_notify_url must be an absolute http(s) URL, got 'ftp://x/y'"),
    ("notify-relative", {"user_notify_url": "/notify"}, 400, "user_notify_url must be an absolute http(s) URL, got '/notify'"),
    ("return-js", {"return_url": "javascript:alert(1)"}, 400, "return_url must be an absolute http(s) URL, got 'javascript:alert(1)'"),
    ("missing-amount", {"amount": None}, 400, "missing field 'amount'"),
    ("missing-two", {"nonce": None, "pay_mode": None}, 400, "missing field 'nonce', 'pay_mode'"),
]


@pytest.mark.parametrize("changes,status,detail", [c[1:] for c in CREATE_REFUSALS], ids=[c[0] for c in CREATE_REFUSALS])
def test_create_refusals(wire, changes, status, detail):
    now = int(time.time())
    changes = {k: {"OLD": str(now - 450), "NEW": str(now + 450)}.get(v, v) for k, v in changes.items()}
    got_status, raw = wire.post_create(form(wire.create_fields(**changes)))
    assert got_status == status
    body = json.loads(raw)
    assert list(body) == ["detail"]
    assert raw == json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")  # compact
    if isinstance(detail, str):
        assert body["detail"] == detail
    else:
        assert detail.fullmatch(body["detail"]), body["detail"]


@pytest.mark.parametrize(
    "body,detail",
    [
        ("amount=1&amount=2", "field 'amount' given more than once"),
        ("amount=%FF", "the form body holds a percent-encoded value that is not valid UTF-8"),
        ("amount=" + "9" * 3000, "field 'amount' is longer than 2048 characters"),
    ],
    ids=["duplicate", "bad-utf8", "too-long"],
)
def test_malformed_form_bodies(wire, body, detail):
    status, raw = wire.post_create(body)
    assert (status, json.loads(raw)) == (400, {"detail": detail})


def test_replayed_nonce_is_refused_per_community(sandbox, wire):
    fields = wire.create_fields()
    assert wire.post_create(form(fields))[0] == 200
    status, raw = wire.post_create(form(fields))
    assert (status, json.loads(raw)) == (409, {"detail": "nonce already used"})

    # a nonce is spent by an authenticated request even when a field is refused
    nonce = fields[3][1]
    assert wire.create(amount="0", nonce=(nonce2 := nonce[::-1]))[0] == 400
    assert wire.create(nonce=nonce2) == (409, {"detail": "nonce already used"})

    # another community keeps its own nonces; a query cannot reuse a create's nonce
    other = Wire(sandbox.base_url, *sandbox.add_community("other"))
    assert other.create(nonce=nonce)[0] == 200
    order_id = wire.create_ok()
    assert wire.query(order_id, nonce=nonce) == (409, {"detail": "nonce already used"})


def test_query_refusals(sandbox, wire):
    order_id = wire.create_ok()
    other = Wire(sandbox.base_url, *sandbox.add_community("other"))
    foreign_id = other.create_ok()
    good = wire.query_fields(order_id)
    now = int(time.time())

    cases = [
        ("bad-signature", wire.query_fields(order_id, sponsor_key="sk_wrong"), 401, "invalid signature"),
        ("upper-signature", wire.query_fields(order_id, signature=dict(good)["signature"].upper()), 401, "invalid signature"),
        ("other-order-signed", wire.query_fields(order_id, signature=dict(wire.query_fields(foreign_id))["signature"]), 401, "invalid signature"),
        ("unknown-community", wire.query_fields(order_id, community_key="ck_nobody"), 401, "unknown community_key"),
        ("stale", wire.query_fields(order_id, timestamp=str(now - 301 - 5)), 400, None),
        ("bad-nonce", wire.query_fields(order_id, nonce="xyz"), 400, "nonce must be 32 lower-case hex digits, got 'xyz'"),
        ("missing-signature", [p for p in good if p[0] != "signature"], 400, "missing field 'signature'"),
        ("foreign-order", wire.query_fields(foreign_id), 404, "order not found"),
        ("unknown-order", wire.query_fields("ord_00000000000000000000"), 404, "order not found"),
    ]
    for name, pairs, status, detail in cases:
        got_status, raw = wire.query_raw(form(pairs))
        body = json.loads(raw)
        assert got_status == status, name
        if detail is None:
            assert body["detail"].startswith("timestamp ") and " s behind " in body["detail"], name
        else:
            assert body == {"detail": detail}, name

    assert wire.query_raw(form(good))[0] == 200
    assert wire.query_raw(form(good)) == (409, b'{"detail":"nonce already used"}')
    # the owner still sees its order
    assert other.order(foreign_id)["order_id"] == foreign_id


def test_clock_skew_option_moves_the_timestamp_window(tmp_path):
    from zentov_pay_sandbox import Sandbox

    with Sandbox(db=tmp_path / "skew.sqlite3", port=0, clock_skew=-600) as sb:
        status, body = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create()
    assert status == 400
    assert re.fullmatch(r"timestamp \d+ is (599|600|601) s ahead of the service clock .*", body["detail"])


@pytest.mark.parametrize(
    "method,path,status,detail",
    [
        ("GET", "/nowhere", 404, "no such endpoint: GET /nowhere"),
        ("GET", CREATE_PATH, 405, f"method GET not allowed on {CREATE_PATH}"),
        ("PUT", "/_sandbox/faults", 405, "method PUT not allowed on /_sandbox/faults"),
        ("GET", "/_sandbox/nope", 404, "no such endpoint: GET /_sandbox/nope"),
        ("GET", "/_sandbox/dashboards", 404, "no such endpoint: GET /_sandbox/dashboards"),
        ("GET", "/pay", 404, "no such endpoint: GET /pay"),
    ],
    ids=["unknown", "wrong-method", "tool-wrong-method", "unknown-tool", "beside-the-dashboard", "beside-the-pay-pages"],
)
def test_unknown_endpoints_answer_json(sandbox, method, path, status, detail):
    got, headers, raw = http(method, sandbox.base_url + path, b"" if method == "POST" else None)
    assert got == status
    assert headers["Content-Type"] == "application/json"
    assert json.loads(raw) == {"detail": detail}


def test_base_url_with_a_trailing_slash_still_works(wire):
    wire.base_url += "/"  # the module concatenates, so the path starts with '//'
    order_id = wire.create_ok()
    assert wire.order(order_id)["pay_status"] == 0


# -- a sandbox that is stopping -------------------------------------------------


class AnnouncingClock(ManualClock):
    """A manual clock that says when a wait for its time begins (it never ends by itself: the clock stands still)."""

    def __init__(self) -> None:
        super().__init__()
        self.sleeping = threading.Event()

    def sleep(self, seconds: float, stop: threading.Event) -> bool:
        self.sleeping.set()
        return super().sleep(seconds, stop)


@contextmanager
def serving(service: Service, stopping: threading.Event):
    """The app over `service` with its `stopping` event, served on 127.0.0.1 until the block ends; yields its URL."""
    sock = socket.create_server(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sockets: dict = {}
    server = waitress.create_server(create_app(service, port=port, stopping=stopping), map=sockets, sockets=[sock])
    done = threading.Event()

    def loop():
        while not done.is_set():
            wasyncore.loop(timeout=1.0, use_poll=True, map=sockets, count=1)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        done.set()
        server.pull_trigger()
        thread.join(timeout=10)
        server.task_dispatcher.shutdown(timeout=5)
        wasyncore.close_all(sockets)


@pytest.mark.parametrize("when", ["before the request", "during its injected delay"])
@pytest.mark.parametrize("call", ["create", "query"])
def test_a_stopping_sandbox_answers_503_and_leaves_the_database_alone(tmp_path, call, when):
    clock = AnnouncingClock()
    service = Service(Store(tmp_path / "sandbox.sqlite3"), clock=clock)
    stopping = threading.Event()
    try:
        with serving(service, stopping) as base_url:
            wire = Wire(base_url, *service.demo_community())
            order_id = wire.create_ok()
            service.set_faults(None, {"api_delay": 600})
            body = form(wire.create_fields() if call == "create" else wire.query_fields(order_id))
            send = (lambda: wire.post_create(body)) if call == "create" else (lambda: wire.query_raw(body))

            if when == "before the request":
                stopping.set()
                answer = send()
            else:
                answered: list = []
                client = threading.Thread(target=lambda: answered.append(send()))
                client.start()
                assert clock.sleeping.wait(10)
                stopping.set()  # the clock stands still: only the stop can end the delay
                client.join(timeout=15)
                (answer,) = answered
            assert answer == (503, b'{"detail":"the sandbox is stopping"}')
            assert clock.sleeping.is_set() == (when != "before the request")  # before: no delay begun

            # nothing was stored, the nonce included: the very same request goes through once running again
            stopping.clear()
            service.set_faults(None, None)
            orders = len(service.orders())
            assert send()[0] == 200
            assert len(service.orders()) == orders + (call == "create")
    finally:
        service.store.close()
