"""A deliverer renews its claim while its receivers run: however long they take, nobody takes its event over."""

from __future__ import annotations

import threading
import time
from decimal import Decimal

import pytest
from django.db import connection

from zentov_pay_django.delivery import deliver
from zentov_pay_django.events import redeliver
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import payment_paid

pytestmark = pytest.mark.django_db(transaction=True)
BOUND = 120  # seconds: only how long a broken run may hang, never what a test waits for


def test_a_receiver_running_past_the_lease_keeps_its_event(settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "DELIVERY_LEASE": 0.6}
    payment = Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    event = PaymentEvent.objects.create(payment=payment, kind="paid")
    started, release = threading.Event(), threading.Event()
    calls = []

    def slow(sender, payment, event, **kwargs):
        calls.append(event.claimed_until)
        started.set()
        release.wait(BOUND)

    results = []

    def deliverer():
        try:
            results.append(deliver([event.pk]))
        finally:
            connection.close()

    payment_paid.connect(slow, weak=False)
    thread = threading.Thread(target=deliverer)
    thread.start()
    try:
        assert started.wait(BOUND), "the receiver never ran"
        first = calls[0]
        deadline = time.monotonic() + BOUND
        while (renewed := PaymentEvent.objects.get(pk=event.pk).claimed_until) == first:
            assert time.monotonic() < deadline, "the claim was never renewed"
            time.sleep(0.02)
        assert renewed is not None and renewed > first
        # Past the claim's first end, within the renewed one: cron finds it held.
        assert redeliver(lambda: first + (renewed - first) / 2).delivered == 0
        assert len(calls) == 1
    finally:
        release.set()
        thread.join(BOUND)
        payment_paid.disconnect(slow)
    assert results == [(1, 0)]
    event.refresh_from_db()
    assert (event.delivered_at is not None, event.attempts, event.claimed_by, event.claimed_until) == (
        True, 1, "", None)
