"""The status endpoint and the return page: the service is asked at most once per REFRESH_INTERVAL, and says nothing internal."""

from __future__ import annotations

import json
import threading
from decimal import Decimal
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest
from django.db import connection
from django.test import Client

from conftest import callback_body, post_callback
from zentov_pay_django import PaymentError, refresh_payment, start_payment, status_url
from zentov_pay_django.models import Payment

WAIT = 60  # seconds a step may take on a loaded machine; each wait ends as soon as its condition holds
PENDING = {"order_id": "ord_t", "amount": "10.5", "pay_status": 0, "pay_status_text": "unpaid"}


class HeldService:
    """The service on 127.0.0.1: query_order (GET) answers ``answer``, create_payment (POST) a new order.

    ``answer["order_id"] = None`` names the order asked about.
    Each request is recorded as it arrives; ``hold("GET")`` keeps requests of that
    method waiting until ``release("GET")``, as a slow service does.
    """

    def __init__(self) -> None:
        self.answer = dict(PENDING)
        self.requests: list[tuple[str, str]] = []  # (method, order id asked about)
        self.gates = {"GET": threading.Event(), "POST": threading.Event()}
        for gate in self.gates.values():
            gate.set()
        self.changed = threading.Condition()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self, method: str, payload: dict) -> None:
                with service.changed:
                    service.requests.append((method, parse_qs(urlsplit(self.path).query).get("order_id", [""])[0]))
                    service.changed.notify_all()
                service.gates[method].wait(WAIT)
                body = json.dumps({"data": payload}).encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the app gave up waiting

            def do_GET(self):
                asked = parse_qs(urlsplit(self.path).query).get("order_id", [""])[0]
                self._handle("GET", {**service.answer, "order_id": service.answer["order_id"] or asked})

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                order_id = f"ord_new{len(service.requests)}"
                self._handle("POST", {"order_id": order_id, "pay_url": f"http://127.0.0.1/pay/{order_id}"})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self, method: str) -> None:
        self.gates[method].clear()

    def release(self, method: str) -> None:
        self.gates[method].set()

    def asked(self, method: str = "GET") -> list[str]:
        with self.changed:
            return [order_id for m, order_id in self.requests if m == method]

    def wait_for(self, method: str, count: int) -> None:
        with self.changed:
            assert self.changed.wait_for(lambda: len([1 for m, _ in self.requests if m == method]) >= count, WAIT)

    def close(self) -> None:
        for gate in self.gates.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def held(keys, monkeypatch):
    service = HeldService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", service.base_url)
    yield service
    service.close()


def interval(settings, seconds: float) -> None:
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "REFRESH_INTERVAL": seconds}


def get_state(url: str, results: list, i: int) -> None:
    try:
        results[i] = Client().get(url).json()["state"]
    except Exception as exc:  # reported by the test's assertion
        results[i] = exc
    finally:
        connection.close()


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("seconds, asked_after", [(3600, 1), (0, 2)], ids=["interval", "no-interval"])
def test_parallel_gets_share_one_query_and_none_waits_for_it(held, settings, seconds, asked_after):
    """While one GET waits for a slow service, the others answer at once from what is stored."""
    interval(settings, seconds)
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
    url = status_url(payment)
    held.hold("GET")
    results: list[object] = [None] * 8
    first = threading.Thread(target=get_state, args=(url, results, 0))
    first.start()
    held.wait_for("GET", 1)
    others = [threading.Thread(target=get_state, args=(url, results, i)) for i in range(1, 8)]
    for thread in others:
        thread.start()
    for thread in others:
        thread.join(WAIT)
    assert results[1:] == ["pending"] * 7 and held.asked() == ["ord_t"]  # answered while the service is held
    held.release("GET")
    first.join(WAIT)
    assert results[0] == "pending"
    assert Client().get(url).json()["state"] == "pending"
    assert len(held.asked()) == asked_after  # a later GET asks again only once the interval has passed


@pytest.mark.django_db
@pytest.mark.parametrize("through", ["status", "refresh_payment"])
def test_an_answer_that_changes_nothing_writes_nothing(held, settings, client, through):
    interval(settings, 0)
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
    if through == "refresh_payment":
        held.answer = {**PENDING, "pay_status": 1, "pay_status_text": "paid"}

    def ask() -> Payment:
        if through == "status":
            assert client.get(status_url(payment)).status_code == 200
        else:
            refresh_payment(payment)
        return Payment.objects.get()

    first = ask()  # the service's own wording of the codes is kept
    assert first.pay_status_text == held.answer["pay_status_text"]
    second = ask()
    assert len(held.asked()) == 2
    assert second.updated_at == first.updated_at and second.refreshed_at > first.refreshed_at


@pytest.mark.django_db
@pytest.mark.parametrize(
    "status, reason, shown",
    [
        (None, "", "the payment could not be opened"),  # the app's own reason names its settings and URLs
        ("failed", "payer declined", "payer declined"),  # the service's own, about this order
        ("closed", "expired", "expired"),
        ("paid", "", ""),
    ],
    ids=["not-opened", "failed", "closed", "paid"],
)
def test_the_status_json_carries_public_facts_only(held, client, status, reason, shown):
    if status is None:
        held.close()  # nothing answers
        with pytest.raises(PaymentError) as caught:
            start_payment(Decimal("10.5"), "CNY", pay_mode="direct")
        payment = caught.value.payment
        assert "127.0.0.1" in payment.reason
    else:
        payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
        assert post_callback(client, callback_body(order_id="ord_t", amount="10.5", status=status,
                                                   reason=reason)).status_code == 200
    response = client.get(status_url(payment))
    assert set(response.json()) == {"reference", "state", "label", "paid", "final", "reason"}
    assert response.json()["reason"] == shown
    assert "127.0.0.1" not in response.content.decode() and "ZENTOV_PAY" not in response.content.decode()
