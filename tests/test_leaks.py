"""Repeating any call, successful or failing, leaves nothing behind: Python
blocks (sys.getallocatedblocks) stay flat over thousands of calls of every
operation and every error path, and the process's resident memory stays flat
over hundreds of thousands of calls of the cheap paths (which also catches
native allocations that Python does not count)."""

from __future__ import annotations

import gc
import json
import os
import socketserver
import sys
import threading
import urllib.error
from collections.abc import Callable

import pytest

import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY, ScriptedService
from signature import sign

# Under scripts/sanitize.sh Python allocates through malloc (no block count)
# and ASan's quarantine holds freed memory, so neither measure means anything.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC") == "malloc"
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="leak measures are meaningless under ASan / PYTHONMALLOC=malloc")

WARMUP = 300
# Calls are measured in windows; a leak grows the count in every window,
# while interpreter and urllib caches settle after a few hundred calls, so
# the smallest growth of the windows is what is compared.
WINDOWS = 6
CHEAP_CALLS = 3000
NETWORK_CALLS = 900
FILE_CALLS = 1500
# A leak of one object per call would show as hundreds of blocks per window;
# a few dozen come and go with caches.
BLOCK_TOLERANCE = 60


def block_growth(call: Callable[[], object], calls: int, warmup: int = WARMUP, windows: int = WINDOWS) -> int:
    """The smallest growth of the block count over `windows` windows of calls.
    A call that makes a request returns only once the server has finished
    with it, so no window holds a request half-handled."""
    for _ in range(warmup):
        call()
    growths = []
    for _ in range(windows):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls // windows):
            call()
        gc.collect()
        growths.append(sys.getallocatedblocks() - before)
    return min(growths)


def expecting(fn: Callable[[], object], error: type[BaseException] | None, message: str | None = None) -> Callable[[], object]:
    """Checks the outcome once, then returns a call that swallows exactly `error`."""
    if error is None:
        fn()
        return fn
    with pytest.raises(error) as e:
        fn()
    assert type(e.value) is error
    if message is not None:
        assert str(e.value).startswith(message), str(e.value)
    del e

    def call() -> None:
        try:
            fn()
        except error:
            pass

    return call


class FloatRaises:
    def __float__(self) -> float:
        raise ValueError("no float")


GOOD_CALLBACK = '{"status":"paid","order_id":"A1","amount":"10.50","settle_amount":"9.45","reason":"","expired":"0"}'
DEEP = "[" * 600 + "]" * 600

# (id, call on a client, exception type or None, message prefix)
CHEAP = [
    ("verify-ok", lambda c: c.verify_callback(GOOD_CALLBACK, sign(GOOD_CALLBACK)), None, None),
    ("verify-not-object", lambda c: c.verify_callback("[1, 2]", sign("[1, 2]")), None, None),
    ("verify-bad-signature", lambda c: c.verify_callback(GOOD_CALLBACK, "0" * 64), RuntimeError, "Invalid callback signature"),
    ("verify-bad-json", lambda c: c.verify_callback("{x", sign("{x")), RuntimeError, "Invalid JSON body: "),
    ("verify-too-deep", lambda c: c.verify_callback(DEEP, sign(DEEP)), RuntimeError, "Invalid JSON body: "),
    ("verify-bytes-body", lambda c: c.verify_callback(b"{}", "x"), TypeError, "argument 'body'"),
    ("verify-surrogate", lambda c: c.verify_callback("\ud800", "x"), UnicodeEncodeError, None),
    ("verify-too-many", lambda c: c.verify_callback("a", "b", "c"), TypeError, "Client.verify_callback() takes"),
    ("verify-missing", lambda c: c.verify_callback(), TypeError, "Client.verify_callback() missing 2"),
    ("verify-keyword", lambda c: c.verify_callback("a", sig="b"), TypeError, "Client.verify_callback() got an unexpected"),
    ("verify-twice", lambda c: c.verify_callback("a", body="b"), TypeError, "Client.verify_callback() got multiple"),
    ("create-amount-str", lambda c: c.create_payment("1", "CNY", "r", "n"), TypeError, "argument 'amount'"),
    ("create-amount-float-raises", lambda c: c.create_payment(FloatRaises(), "CNY", "r", "n"), ValueError, "no float"),
    ("create-currency-none", lambda c: c.create_payment(1, None, "r", "n"), TypeError, "argument 'currency'"),
    ("create-notify-int", lambda c: c.create_payment(1, "CNY", "r", 5), TypeError, "argument 'notify_url'"),
    ("create-pay-mode-none", lambda c: c.create_payment(1, "CNY", "r", "n", pay_mode=None), TypeError, "argument 'pay_mode'"),
    ("create-return-url-int", lambda c: c.create_payment(1, "CNY", "r", "n", return_url=5), TypeError, "argument 'return_url'"),
    ("create-surrogate", lambda c: c.create_payment(1, "\udfff", "r", "n"), UnicodeEncodeError, None),
    ("create-too-many", lambda c: c.create_payment(1, "a", "b", "c", "d", "e", "f"), TypeError, "Client.create_payment() takes"),
    ("create-missing", lambda c: c.create_payment(1), TypeError, "Client.create_payment() missing 3"),
    ("query-missing", lambda c: c.query_order(), TypeError, "Client.query_order() missing 1"),
    ("query-int", lambda c: c.query_order(1), TypeError, "argument 'order_id'"),
    ("query-keyword", lambda c: c.query_order(order=1), TypeError, "Client.query_order() got an unexpected"),
    ("client-ok", lambda c: zentov_pay.Client("ck", "sk"), None, None),
    ("client-int", lambda c: zentov_pay.Client(1, "sk"), TypeError, "argument 'community_key'"),
    ("client-too-many", lambda c: zentov_pay.Client("a", "b", "c"), TypeError, "Client.__new__() takes"),
    ("client-keyword", lambda c: zentov_pay.Client("a", "b", foo=1), TypeError, "Client.__new__() got an unexpected"),
    ("client-surrogate", lambda c: zentov_pay.Client("a", "\ud800"), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("fn, error, message", [pytest.param(*case[1:], id=case[0]) for case in CHEAP])
def test_cheap_paths_keep_no_blocks(client, fn, error, message):
    call = expecting(lambda: fn(client), error, message)
    assert block_growth(call, CHEAP_CALLS) < BLOCK_TOLERANCE


PAYMENT = {"order_id": "A1", "pay_url": "https://pay.example/A1"}
STATUS = {"order_id": "A1", "pay_status": 1, "pay_status_text": "paid", "settle_status": 2, "settle_status_text": "s",
          "refund_status": 0, "refund_status_text": "r", "amount": "10.50", "settle_amount": "9.45",
          "expired": "false", "fail_reason": ""}


def create(c):
    return c.create_payment(10.5, "CNY", "r@example.com", "https://n.example/", return_url="https://r.example/")


def query(c):
    return c.query_order("A1")


def use_result(result) -> None:
    """What a caller does with a result: reads it, prints it, tries to change it."""
    repr(result)
    _ = result.order_id
    try:
        result.order_id = "x"
    except AttributeError:
        pass
    try:
        type(result)()
    except TypeError:
        pass


# (id, operation, status, body, exception type or None, message prefix)
NETWORK = [
    ("create-ok", create, 200, json.dumps({"data": PAYMENT}), None, None),
    ("query-ok", query, 200, json.dumps({"data": STATUS}), None, None),
    *[
        (f"{op.__name__}-{name}", op, status, body, RuntimeError, message)
        for op in (create, query)
        for name, status, body, message in [
            ("http-500", 500, "oops", "HTTP 500: oops"),
            ("invalid-json", 200, "{x", "Invalid JSON: "),
            ("detail", 200, '{"detail": "order is closed"}', "order is closed"),
            ("missing-data", 200, "{}", "Missing 'data' in response: {}"),
        ]
    ],
]


def serial(service: ScriptedService) -> ScriptedService:
    """Makes conftest's recording server answer on its own thread instead of
    one new thread per request (thread start-up and teardown add noise), and
    count each request it has finished with in `service.handled`."""
    handled = threading.Semaphore(0)

    def process_request(request, client_address) -> None:
        socketserver.BaseServer.process_request(service.server, request, client_address)
        handled.release()

    service.server.process_request = process_request
    service.handled = handled
    return service


def one_request(service: ScriptedService, operation: Callable[[], object]) -> object:
    """Runs an operation that makes one request; returns when the server has finished with it."""
    try:
        return operation()
    finally:
        service.handled.acquire()
        service.requests.clear()  # the recording server's own list


@pytest.fixture(scope="module")
def warm_urllib() -> None:
    """urllib's and http.client's caches take a thousand or so requests to
    stop growing; they are filled once for all the request tests."""
    svc = serial(ScriptedService())
    try:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("ZENTOV_PAY_BASE_URL", svc.base_url)
            c = zentov_pay.Client(COMMUNITY_KEY, SPONSOR_KEY)
            for i in range(1500):
                svc.answer(200 if i % 3 else 500, data=PAYMENT if i % 2 else STATUS)
                try:
                    use_result(one_request(svc, lambda: create(c) if i % 2 else query(c)))
                except RuntimeError:
                    pass
    finally:
        svc.close()


@pytest.fixture
def serial_service(service, warm_urllib):
    return serial(service)


@pytest.mark.parametrize("operation, status, body, error, message", [pytest.param(*c[1:], id=c[0]) for c in NETWORK])
def test_requests_keep_no_blocks(serial_service, client, operation, status, body, error, message):
    service = serial_service
    service.answer(status, body)

    def fn():
        use_result(one_request(service, lambda: operation(client)))

    call = expecting(fn, error, message)
    assert block_growth(call, NETWORK_CALLS) < BLOCK_TOLERANCE


@pytest.mark.parametrize("operation", [create, query])
def test_refused_connection_keeps_no_blocks(client, closed_port_url, operation):
    call = expecting(lambda: operation(client), urllib.error.URLError)
    assert block_growth(call, NETWORK_CALLS) < BLOCK_TOLERANCE


# (id, how auth_key.py is made, exception type or None, message prefix)
KEY_FILES = [
    ("ok", lambda p: p.write_text('COMMUNITY_KEY = "c"\nSPONSOR_KEY = "s"\n'), None, None),
    ("missing", lambda p: None, RuntimeError, "Cannot read auth_key.py at "),
    ("directory", lambda p: p.mkdir(), RuntimeError, "Cannot read auth_key.py at "),
    ("invalid-utf8", lambda p: p.write_bytes(b'COMMUNITY_KEY = "\xff"\n'), RuntimeError, "Cannot read auth_key.py at "),
    ("no-community", lambda p: p.write_text('SPONSOR_KEY = "s"\n'), RuntimeError, "COMMUNITY_KEY not found in auth_key.py"),
    ("no-sponsor", lambda p: p.write_text('COMMUNITY_KEY = "c"\n'), RuntimeError, "SPONSOR_KEY not found in auth_key.py"),
]


@pytest.mark.parametrize("make, error, message", [pytest.param(*c[1:], id=c[0]) for c in KEY_FILES])
def test_credential_file_paths_keep_no_blocks(key_dir, make, error, message):
    make(key_dir / "auth_key.py")
    call = expecting(zentov_pay.Client, error, message)
    assert block_growth(call, FILE_CALLS) < BLOCK_TOLERANCE


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


RSS_ROUNDS = 25_000
RSS_TOLERANCE = 4 << 20


def test_resident_memory_stays_flat_over_cheap_paths(client):
    """8 cheap paths x 25k rounds = 200k calls; a 20-byte native leak per call would show."""
    big = '{"status":"' + "x" * 2000 + '"}'
    calls = [
        expecting(lambda: client.verify_callback(GOOD_CALLBACK, sign(GOOD_CALLBACK)), None),
        expecting(lambda: client.verify_callback(big, sign(big)), None),
        expecting(lambda: client.verify_callback(GOOD_CALLBACK, "0" * 64), RuntimeError),
        expecting(lambda: client.verify_callback('{"a": tru}', sign('{"a": tru}')), RuntimeError),
        expecting(lambda: client.create_payment("1", "CNY", "r", "n"), TypeError),
        expecting(lambda: client.query_order(order=1), TypeError),
        expecting(lambda: zentov_pay.Client(COMMUNITY_KEY, SPONSOR_KEY), None),
        expecting(lambda: zentov_pay.Client("a", "\ud800"), UnicodeEncodeError),
    ]
    for _ in range(RSS_ROUNDS // 10):
        for call in calls:
            call()
    gc.collect()
    before = resident_bytes()
    for _ in range(RSS_ROUNDS):
        for call in calls:
            call()
    gc.collect()
    growth = resident_bytes() - before
    assert growth < RSS_TOLERANCE, f"resident memory grew by {growth} bytes over {RSS_ROUNDS * len(calls)} calls"
