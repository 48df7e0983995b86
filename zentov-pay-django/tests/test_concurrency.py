"""Callbacks racing each other on a committed database, and whole payments through the stand-in."""

from __future__ import annotations

import threading
from decimal import Decimal

import pytest
from django.db import connection

from conftest import callback_body, post_callback
from zentov_pay_django import start_payment
from zentov_pay_django.models import CallbackReceipt, Payment

pytestmark = pytest.mark.django_db(transaction=True)


def race(bodies: list[str]) -> list[int]:
    """Posts each body from its own thread, all released at the same instant; returns the statuses."""
    from django.test import Client

    barrier = threading.Barrier(len(bodies))
    statuses: list[int] = [0] * len(bodies)

    def send(i: int) -> None:
        try:
            client = Client()
            barrier.wait(timeout=10)
            statuses[i] = post_callback(client, bodies[i]).status_code
        finally:
            connection.close()  # each thread has its own connection

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(bodies))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    return statuses


def test_identical_callbacks_at_the_same_instant_change_the_payment_once(keys, signals):
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    statuses = race([callback_body()] * 8)
    assert statuses == [200] * 8
    assert Payment.objects.get().state == "paid"
    assert sorted(CallbackReceipt.objects.values_list("outcome", flat=True)) == ["applied"] + ["duplicate"] * 7
    assert [name for name, *_ in signals] == ["paid"]


def test_paid_and_settled_racing_end_settled_with_each_signal_once(keys, signals):
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    paid = callback_body(status="paid")
    settled = callback_body(status="settled", settle_amount="9.45", notify_id="ord_test-2")
    assert race([paid, settled] * 4) == [200] * 8
    payment = Payment.objects.get()
    assert (payment.state, payment.settle_amount) == ("settled", Decimal("9.45"))
    assert sorted(name for name, *_ in signals) == ["paid", "settled"]


@pytest.mark.parametrize(
    "faults",
    [
        # The paid callback is held until settled has been answered, however long that takes:
        # the longest hold the stand-in allows is only a bound, never what the order rests on.
        {"late_callbacks": True, "late_hold": 600},
        {"duplicate_callbacks": True, "bad_signature": True},
    ],
    ids=["late", "duplicated-and-badly-signed"],
)
def test_a_whole_payment_through_the_stand_in(service, live_server, settings, signals, faults):
    """Late, duplicated and badly signed callbacks from the real stand-in, delivered over HTTP."""
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "NOTIFY_URL": live_server.url + "/zentov/notify/"}
    service.set_faults(**faults)
    payment = start_payment(Decimal("10.5"), "CNY", "artist@example.com", return_url=live_server.url + "/done/")
    service.pay(payment.order_id)
    service.settle(payment.order_id)
    deliveries = service.wait_for_deliveries(payment.order_id, timeout=600)  # a bound, not a wait
    assert {d["state"] for d in deliveries} == {"delivered"}

    payment.refresh_from_db()
    assert (payment.state, payment.settle_amount) == ("settled", Decimal("9.45"))
    assert sorted(name for name, *_ in signals) == ["paid", "settled"]
    receipts = list(CallbackReceipt.objects.filter(order_id=payment.order_id).order_by("id"))
    verified = [(r.status, r.outcome) for r in receipts if r.verified]
    refused = [r for r in receipts if not r.verified]
    if faults.get("late_callbacks"):
        # settled went first and moved the payment through paid; the held paid came late
        assert verified == [("settled", "applied"), ("paid", "stale")] and refused == []
    else:
        assert [outcome for _, outcome in verified].count("applied") in (1, 2)  # paid and settled, in either order
        assert {outcome for _, outcome in verified} <= {"applied", "duplicate", "stale"}
        assert refused and all(r.detail == "Invalid callback signature" and r.outcome == "refused" for r in refused)
