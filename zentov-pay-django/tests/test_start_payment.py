"""start_payment against the stand-in and against a service that breaks off, refuses or answers oddly."""

from __future__ import annotations

import asyncio
import socket
from decimal import Decimal

import pytest
from asgiref.sync import sync_to_async
from django.db import connections
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from zentov_pay_django import PaymentError, astart_payment, start_payment
from zentov_pay_django.models import Payment

pytestmark = pytest.mark.django_db


def test_a_payment_is_opened_with_the_exact_amount(service):
    payment = start_payment(Decimal("10.50"), "CNY", "artist@example.com", return_url="https://shop.example/o/1/",
                            reference="order-1")
    stored = Payment.objects.get(reference="order-1")
    assert (stored.order_id, stored.pay_url, stored.state) == (payment.order_id, payment.pay_url, "pending")
    assert stored.pay_url.startswith(service.base_url + "/pay/")
    order = service.order(payment.order_id)
    assert (order["amount"], order["currency"], order["pay_mode"]) == ("10.5", "CNY", "split")


@given(cents=st.integers(min_value=1, max_value=10**10), places=st.integers(min_value=0, max_value=8))
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_every_accepted_amount_reaches_the_service_unchanged(service, cents, places):
    amount = Decimal(cents).scaleb(-places)
    try:
        payment = start_payment(amount, "CNY", "artist@example.com", pay_mode="direct")
    except ValueError:
        assert Decimal(repr(float(amount))) != amount  # refused only when a double cannot carry it
        return
    assert Decimal(service.order(payment.order_id)["amount"]) == amount == Payment.objects.get(pk=payment.pk).amount


@pytest.mark.parametrize(
    "amount, error",
    [
        (10.5, TypeError),
        ("10.5", TypeError),
        (True, TypeError),
        (Decimal("NaN"), ValueError),
        (Decimal("Infinity"), ValueError),
        (Decimal("0"), ValueError),
        (Decimal("-1"), ValueError),
        (Decimal("0.1000000000000000055511151231257827"), ValueError),  # no double is exactly that
        (Decimal("1.000000001"), ValueError),  # more places than a Payment keeps
        (Decimal("1e20"), ValueError),
        (Decimal("1234567890.123456"), ValueError),  # 16 significant digits: SQLite would keep 15
    ],
)
def test_a_wrong_amount_saves_nothing(keys, amount, error):
    with pytest.raises(error):
        start_payment(amount, "CNY", "artist@example.com")
    assert not Payment.objects.exists()


@pytest.mark.parametrize("argument", [dict(currency="CN\x00Y"), dict(reference="r\ud800"),
                                      dict(return_url="https://shop.example/\x00"),
                                      dict(recipient_account="a\x00@example.com")])
def test_text_no_database_keeps_is_a_value_error(keys, argument):
    arguments = {"amount": Decimal("1"), "currency": "CNY", "recipient_account": "artist@example.com", **argument}
    with pytest.raises(ValueError, match="NUL or an unpaired surrogate"):
        start_payment(**arguments)
    assert not Payment.objects.exists()


def test_a_taken_reference_is_a_value_error(service):
    start_payment(Decimal("1"), "CNY", "artist@example.com", reference="order-7")
    with pytest.raises(ValueError, match="reference 'order-7' already names a payment"):
        start_payment(Decimal("1"), "CNY", "artist@example.com", reference="order-7")
    assert Payment.objects.count() == 1


def _http(status_line: bytes, body: bytes, length: int | None = None) -> bytes:
    length = len(body) if length is None else length
    return status_line + b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length + body


@pytest.mark.parametrize(
    "reply, reason",
    [
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id"', length=200), "IncompleteRead"),  # cut short
        (b"", "RemoteDisconnected"),  # closed without a word
        (b"SPDY/9 200 fine\r\n\r\n", "BadStatusLine"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":5,"pay_url":"http://127.0.0.1/pay/5"}}'),
         "has no order_id: ''"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":"ord_1"}}'), "has no http(s) pay_url: ''"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":"ord_1","pay_url":"javascript:alert(1)"}}'),
         "has no http(s) pay_url"),
        (_http(b"HTTP/1.1 503 Busy", b'{"detail":"try later"}'), 'HTTP 503: {"detail":"try later"}'),
        # what the service says is stored, whatever it holds (PostgreSQL text takes no NUL)
        (_http(b"HTTP/1.1 502 Bad Gateway", b'{"detail":"down\x00here"}'), 'HTTP 502: {"detail":"down\\x00here"}'),
        (_http(b"HTTP/1.1 502 Bad Gateway", b"<html>" + b"\x00" * 100_000), "HTTP 502: <html>\\x00\\x00"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":"ord\\u0000","pay_url":"http://127.0.0.1/pay/1"}}'),
         "order_id is over 64 characters or unprintable"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":"ord_1","pay_url":"http://127.0.0.1/pay/\\u0000"}}'),
         "pay_url holds a blank or an unprintable character"),
        (_http(b"HTTP/1.1 200 OK", b'{"data":{"order_id":"ord_1","pay_url":"http://127.0.0.1/pay/1\\r\\nX: y"}}'),
         "pay_url holds a blank or an unprintable character"),
    ],
    ids=["truncated", "no-reply", "bad-status-line", "order-id-not-a-string", "no-pay-url", "pay-url-not-http",
         "refused", "nul-in-refusal", "long-refusal", "nul-in-order-id", "nul-in-pay-url", "newline-in-pay-url"],
)
def test_a_failed_create_marks_the_payment_failed_and_raises_payment_error(scripted, reply, reason):
    scripted.reply = reply
    for attempt in range(2):  # a second failure must not trip over the first one's row
        with pytest.raises(PaymentError) as caught:
            start_payment(Decimal("10.5"), "CNY", "artist@example.com")
        assert reason in caught.value.reason and len(caught.value.reason) <= 2000
        stored = Payment.objects.get(pk=caught.value.payment.pk)
        assert (stored.state, stored.order_id, stored.pay_url, stored.reason) == ("failed", None, "", caught.value.reason)
    assert Payment.objects.filter(state="failed").count() == 2


def test_an_order_id_the_service_gave_twice_fails_the_second_payment(scripted):
    scripted.answer_json({"data": {"order_id": "ord_same", "pay_url": "http://127.0.0.1/pay/ord_same"}})
    first = start_payment(Decimal("1"), "CNY", "artist@example.com")
    with pytest.raises(PaymentError, match="already belongs to another payment") as caught:
        start_payment(Decimal("2"), "CNY", "artist@example.com")
    assert Payment.objects.get(pk=first.pk).order_id == "ord_same"
    assert Payment.objects.get(pk=caught.value.payment.pk).state == "failed"


def test_an_unreachable_service_and_missing_credentials_are_payment_errors(keys, monkeypatch):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", f"http://127.0.0.1:{port}")
    with pytest.raises(PaymentError, match=f"nothing answers at http://127.0.0.1:{port}/") as caught:
        start_payment(Decimal("3"), "CNY", "artist@example.com")
    assert isinstance(caught.value.__cause__, OSError)

    monkeypatch.delenv("ZENTOV_TEST_SPONSOR_KEY")
    from zentov_pay_django.client import reset_client

    reset_client()
    with pytest.raises(PaymentError, match="ZENTOV_TEST_SPONSOR_KEY not set"):
        start_payment(Decimal("3"), "CNY", "artist@example.com")
    assert list(Payment.objects.values_list("state", flat=True)) == ["failed", "failed"]


def test_the_service_refusing_is_a_payment_error(service):
    service.set_faults(api_error=True)
    with pytest.raises(PaymentError, match=r"^HTTP 500: .*internal error injected"):
        start_payment(Decimal("10.5"), "CNY", "artist@example.com")


@pytest.mark.django_db(transaction=True)
def test_astart_payment_in_an_event_loop(service):
    async def view():
        try:
            return await astart_payment(Decimal("7.25"), "CNY", "", pay_mode="direct")
        finally:  # what Django does when a request ends
            await sync_to_async(connections.close_all)()

    payment = asyncio.run(view())
    assert Payment.objects.get(order_id=payment.order_id).amount == Decimal("7.25")


@pytest.mark.django_db(transaction=True)  # the app's own connection, outside any test transaction
def test_a_database_connection_lost_during_the_call_still_fails_the_payment(keys, monkeypatch):
    from django.db import connection

    from conftest import ScriptedService

    if connection.vendor != "postgresql":
        pytest.skip("needs a database server whose session can be ended from outside")
    import psycopg

    connection.ensure_connection()
    backend, db = connection.connection.info.backend_pid, connection.settings_dict

    class EndsTheSessionThenRefuses(ScriptedService):
        """While the app waits for the service, the database server ends the app's session."""

        @property
        def reply(self) -> bytes:
            with psycopg.connect(host=db["HOST"], port=db["PORT"] or 5432, user=db["USER"], dbname=db["NAME"],
                                 autocommit=True) as admin:
                admin.execute("SELECT pg_terminate_backend(%s, 30000)", [backend])  # returns once it has ended
            return _http(b"HTTP/1.1 502 Bad Gateway", b'{"detail":"upstream"}')

        @reply.setter
        def reply(self, value: bytes) -> None:
            pass

    server = EndsTheSessionThenRefuses()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", server.base_url)
    try:
        with pytest.raises(PaymentError, match="HTTP 502") as caught:
            start_payment(Decimal("4"), "CNY", "", pay_mode="direct", reference="lost-connection")
    finally:
        server.close()
    stored = Payment.objects.get(reference="lost-connection")
    assert (stored.state, stored.order_id, stored.reason) == ("failed", None, caught.value.reason)
    assert connection.connection.info.backend_pid != backend
