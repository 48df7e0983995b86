"""The Flask shop against the stand-in: the plugin's zentov_sandbox serves the service, zentov_serve_app the shop."""

import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from decimal import Decimal
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from flask_shop.app import NOTIFY_PATH, Settings, create_app
from flask_shop.orders import Contradiction, Orders
from zentov_pay_sandbox.testing import callback_headers, callback_text, make_callback


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirects, urllib.request.ProxyHandler({}))


def http(method, url, data=None, headers=None):
    """(status, Location, body text) of one request; redirects are answers, not followed."""
    assert url.startswith("http://127.0.0.1:"), url
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with _opener.open(request, timeout=30) as response:
            return response.status, response.headers.get("Location"), response.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.headers.get("Location"), exc.read().decode()


class Shop:
    def __init__(self, sandbox, url, orders):
        self.sandbox, self.url, self.orders = sandbox, url, orders

    def buy(self):
        """POSTs Buy; (order ref, service order id, pay_url)."""
        status, location, _ = http("POST", self.url + "/buy", b"")
        assert status == 303, location
        ((ref, order),) = [(o.ref, o) for o in self._all()]
        return ref, order.order_id, location

    def _all(self):
        import sqlite3

        with sqlite3.connect(self.orders.path) as db:
            refs = [row[0] for row in db.execute("SELECT ref FROM orders")]
        return [self.orders.get(ref) for ref in refs]

    def state(self, ref):
        return self.orders.get(ref).state

    def notify(self, body, headers):
        return http("POST", self.url + NOTIFY_PATH, body if isinstance(body, bytes) else body.encode(), headers)[0]


@pytest.fixture
def make_shop(zentov_sandbox, zentov_serve_app, tmp_path):
    def make(timeout=10.0):
        settings = Settings(zentov_sandbox.community_key, zentov_sandbox.sponsor_key, str(tmp_path / "shop.sqlite3"), timeout=timeout)
        app = create_app(settings)
        return Shop(zentov_sandbox, zentov_serve_app(app), app.extensions["orders"])

    return make


@pytest.fixture
def shop(make_shop):
    return make_shop()


def pay_on_the_payment_page(pay_url, action="pay"):
    return http("POST", pay_url, urllib.parse.urlencode({"action": action}).encode())


def test_buy_pay_and_come_back(shop):
    ref, order_id, pay_url = shop.buy()
    assert pay_url == f"{shop.sandbox.base_url}/pay/{order_id}"
    # the notify URL given is exactly the route: no redirect between the service and the shop
    assert shop.sandbox.order(order_id)["notify_url"] == shop.url + NOTIFY_PATH
    status, back, _ = pay_on_the_payment_page(pay_url)
    assert (status, back) == (303, f"{shop.url}/orders/{ref}")
    (delivery,) = shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert [a["http_status"] for a in delivery["attempts"]] == [200]
    assert shop.state(ref) == "paid"
    assert '<strong id=state>paid</strong>' in http("GET", back)[2]
    shop.sandbox.settle(order_id)
    shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert shop.state(ref) == "settled"


def test_the_notify_route_takes_no_other_spelling(shop):
    """A callback must reach the route as given: the service follows no redirect, and Flask gives none here."""
    assert http("POST", shop.url + NOTIFY_PATH + "/", b"{}")[0] == 404


@pytest.mark.zentov_sandbox(faults={"duplicate_callbacks": True})
def test_each_notify_id_is_applied_once(shop):
    ref, order_id, pay_url = shop.buy()
    pay_on_the_payment_page(pay_url)
    deliveries = shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert [d["state"] for d in deliveries] == ["delivered", "delivered"]  # the repeat answered 2xx too
    shop.sandbox.resend(order_id)
    shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert [outcome for _, outcome in shop.orders.callback_log()] == ["paid", "duplicate", "duplicate"]
    assert shop.state(ref) == "paid"


@pytest.mark.zentov_sandbox(faults={"bad_signature": True})
def test_a_badly_signed_attempt_is_refused_and_its_retry_taken(shop):
    ref, order_id, pay_url = shop.buy()
    pay_on_the_payment_page(pay_url)
    (delivery,) = shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert [a["http_status"] for a in delivery["attempts"]] == [400, 200]
    assert shop.state(ref) == "paid"


def _forgeries(sponsor_key, order_id):
    """Requests to the notify URL that are no callback of the service, by name: (body, headers)."""
    body = callback_text(order_id=order_id, status="paid", amount="10.5")
    signed = callback_headers(body, sponsor_key)
    not_utf8 = b"\xff" + body.encode()
    no_notify_id = callback_text(order_id=order_id, notify_id=None)
    return {
        "no signature": (body, {"Content-Type": "application/json"}),
        "signed with another key": (body, callback_headers(body, "sandbox_sk_not_the_shops")),
        "signature upper-case": (body, {**signed, "X-Zentov-Signature": signed["X-Zentov-Signature"].upper()}),
        "body changed after signing": (body.replace("10.5", "1050"), signed),
        "body not UTF-8": (not_utf8, callback_headers(not_utf8, sponsor_key)),
        "signed, not an object": ("[]", callback_headers("[]", sponsor_key)),
        "signed, no notify_id": (no_notify_id, callback_headers(no_notify_id, sponsor_key)),
    }


@pytest.mark.parametrize("forgery", list(_forgeries("k", "o")))
def test_forged_callbacks_are_refused(shop, forgery):
    ref, order_id, _ = shop.buy()
    body, headers = _forgeries(shop.sandbox.sponsor_key, order_id)[forgery]
    assert shop.notify(body, headers) == 400
    assert shop.state(ref) == "pending"
    ((_, outcome),) = shop.orders.callback_log()
    assert outcome.startswith("refused: ")


@pytest.mark.parametrize(
    "changes",
    [{"amount": "0.01"}, {"currency": "USD"}, {"order_id": "ord_not_opened_here"}],
    ids=["amount", "currency", "unknown order"],
)
def test_signed_callbacks_that_contradict_the_order_are_kept_not_applied(shop, changes):
    ref, order_id, _ = shop.buy()
    body, headers = make_callback(shop.sandbox.sponsor_key, **{"order_id": order_id, "status": "paid", "amount": "10.5", **changes})
    assert shop.notify(body, headers) == 409  # the service tries again; the log shows it meanwhile
    assert shop.state(ref) == "pending"
    ((_, outcome),) = shop.orders.callback_log()
    assert outcome.startswith("contradiction: ")


def test_a_late_callback_does_not_move_an_order_back(shop):
    ref, order_id, pay_url = shop.buy()
    pay_on_the_payment_page(pay_url)
    shop.sandbox.refund(order_id)
    shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    body, headers = make_callback(shop.sandbox.sponsor_key, order_id=order_id, status="paid", notify_id=order_id + "-old")
    assert shop.notify(body, headers) == 200
    assert shop.state(ref) == "refunded"


@pytest.mark.zentov_sandbox(faults={"bad_signature": True}, max_attempts=1)
def test_the_return_page_asks_the_service_when_the_callback_is_lost(shop):
    ref, order_id, pay_url = shop.buy()
    _, back, _ = pay_on_the_payment_page(pay_url)
    (delivery,) = shop.sandbox.wait_for_deliveries(order_id, timeout=30)
    assert delivery["state"] == "failed"  # its only attempt was refused
    assert shop.state(ref) == "pending"
    assert "<strong id=state>paid</strong>" in http("GET", back)[2]
    assert shop.state(ref) == "paid"


@pytest.mark.zentov_sandbox(faults={"api_delay": 3})
def test_a_buy_past_the_time_limit_still_opens_its_order(make_shop):
    """The payer stops waiting; the call does not: its order is recorded when the answer comes."""
    shop = make_shop(timeout=0.3)
    status, location, _ = http("POST", shop.url + "/buy", b"")
    ((ref, _),) = [(o.ref, o) for o in shop._all()]
    assert (status, location) == (303, f"/orders/{ref}")
    page = http("GET", shop.url + location)[2]
    assert "<strong id=state>opening</strong>" in page and 'http-equiv="refresh"' in page
    give_up = time.monotonic() + 60
    while shop.state(ref) == "opening":  # until the abandoned call's answer is recorded (the service delays 3 s)
        assert time.monotonic() < give_up, "the abandoned create_payment never recorded its answer"
        time.sleep(0.05)
    order = shop.orders.get(ref)
    assert order.state == "pending"
    assert [o["order_id"] for o in shop.sandbox.orders()] == [order.order_id]


@pytest.mark.parametrize(
    ("codes", "state"),
    [
        ((0, 0, 0), "pending"),
        ((1, 0, 0), "paid"),
        ((2, 0, 0), "failed"),
        ((3, 0, 0), "closed"),
        ((1, 1, 0), "settled"),
        ((1, 0, 1), "refunded"),
        ((1, 1, 1), "refunded"),
        ((0, 1, 0), Contradiction),  # settled, never paid
        ((0, 0, 1), Contradiction),
        ((2, 0, 1), Contradiction),  # refunded, failed
        ((3, 1, 0), Contradiction),
        ((9, 0, 0), Contradiction),  # no such pay_status
        ((-1, 0, 0), Contradiction),
        ((1, 5, 0), Contradiction),  # no such settle_status
        ((1, 0, 2), Contradiction),
    ],
)
def test_a_query_order_answer_moves_a_pending_order_only_when_its_codes_agree(tmp_path, codes, state):
    orders = Orders(tmp_path / "shop.sqlite3")
    ref = orders.new(Decimal("10.5"), "EUR").ref
    orders.opened(ref, "ord_1", "http://127.0.0.1:1/pay/ord_1")
    pay, settle, refund = codes
    answer = SimpleNamespace(order_id="ord_1", amount="10.50", pay_status=pay, settle_status=settle, refund_status=refund)
    if state is Contradiction:
        with pytest.raises(Contradiction, match=r"query_order\(ord_1\)"):
            orders.apply_answer(ref, answer)
        assert orders.get(ref).state == "pending"
    else:
        assert orders.apply_answer(ref, answer).state == state
