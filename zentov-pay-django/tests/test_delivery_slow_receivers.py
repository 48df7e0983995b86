"""A receiver that takes its time (an e-mail, a call) holds nothing of the app's: other requests go on meanwhile."""

from __future__ import annotations

import threading
from decimal import Decimal

import pytest
from django.db import connection
from django.test import Client

from conftest import callback_body, post_callback
from zentov_pay_django import start_payment, status_url
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import payment_paid, payment_refunded, payment_settled

pytestmark = pytest.mark.django_db(transaction=True)
BOUND = 120  # seconds: only how long a broken run may hang, never what a test waits for


class Slow:
    """A ``payment_paid`` receiver that holds until the test releases it, and a log of what ran when."""

    def __init__(self) -> None:
        self.started = threading.Event()
        self.release = threading.Event()
        self.released = None
        self.calls: list[tuple[str, str]] = []  # (what, order_id), in the order they happened
        self.lock = threading.Lock()

    def paid(self, sender, payment, event, **kwargs):
        self.note("paid started", payment)
        if payment.order_id == "ord_slow":
            self.started.set()
            self.released = self.release.wait(BOUND)
        self.note("paid returned", payment)

    def other(self, sender, payment, event, **kwargs):
        self.note(event.kind, payment)

    def note(self, what, payment):
        with self.lock:
            self.calls.append((what, payment.order_id))


@pytest.fixture
def slow(service):
    receiver = Slow()
    payment_paid.connect(receiver.paid, weak=False)
    payment_settled.connect(receiver.other, weak=False)
    payment_refunded.connect(receiver.other, weak=False)
    yield receiver
    receiver.release.set()
    payment_paid.disconnect(receiver.paid)
    payment_settled.disconnect(receiver.other)
    payment_refunded.disconnect(receiver.other)


def post(service, order_id, status="paid", settle_amount="0"):
    body = callback_body(order_id=order_id, status=status, notify_id=f"{order_id}-{status}",
                         settle_amount=settle_amount)
    return post_callback(Client(), body, sponsor_key=service.sponsor_key).status_code


def while_held(service, slow, then):
    """Posts ord_slow's paid callback from a thread; once its receiver holds, runs ``then()``, then releases it."""
    answers = []

    def callback():
        try:
            answers.append(post(service, "ord_slow"))
        finally:
            connection.close()

    thread = threading.Thread(target=callback)
    thread.start()
    try:
        assert slow.started.wait(BOUND), "the receiver never ran"
        result = then()
    finally:
        slow.release.set()
        thread.join(BOUND)
    assert answers == [200]
    assert slow.released, "everything else waited for the receiver (it was still holding when they were done)"
    return result


def payments(*order_ids):
    for order_id in order_ids:
        Payment.objects.create(order_id=order_id, amount=Decimal("10.5"), currency="CNY")


def test_while_a_receiver_runs_other_callbacks_status_requests_and_start_payment_go_on(service, slow):
    payments("ord_slow", "ord_other")

    def meanwhile():
        pending = start_payment(Decimal("3"), "CNY", pay_mode="direct")
        return (post(service, "ord_other"),  # another payment's callback
                post(service, "ord_slow", "settled", settle_amount="9.45"),  # the same payment's next one
                pending.state,
                Client().get(status_url(pending)).status_code)

    assert while_held(service, slow, meanwhile) == (200, 200, "pending", 200)
    # The settled event waited for paid's receiver and went after it, by the same deliverer.
    assert [call for call in slow.calls if call[1] == "ord_slow"] == [
        ("paid started", "ord_slow"), ("paid returned", "ord_slow"), ("settled", "ord_slow")]
    assert ("paid returned", "ord_other") in slow.calls
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()
    assert not PaymentEvent.objects.exclude(claimed_by="").exists()


def test_a_refund_while_the_paid_receiver_runs_reaches_its_receiver_after_it(service, slow):
    """The README's ship and stop: stop must run after ship, or a refunded order would ship."""
    payments("ord_slow")

    def meanwhile():
        answer = post(service, "ord_slow", "refunded")
        return answer, list(slow.calls)

    answer, calls_meanwhile = while_held(service, slow, meanwhile)
    assert answer == 200
    assert calls_meanwhile == [("paid started", "ord_slow")]  # the refund's event waits for paid's
    assert slow.calls == [("paid started", "ord_slow"), ("paid returned", "ord_slow"), ("refunded", "ord_slow")]
    assert list(PaymentEvent.objects.values_list("kind", "superseded")) == [("paid", False), ("refunded", False)]
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()
