"""zentov_pay_sync: a run bounded in time that takes the longest-unasked first; payments never opened are failed."""

from __future__ import annotations

import io
import threading
from datetime import timedelta
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from django.db import connection
from django.utils import timezone

from held_service import WAIT
from zentov_pay_django import PaymentError, start_payment
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.refresh import NEVER_OPENED, never_opened_after


def sync(*args: str) -> tuple[str, int]:
    """Runs zentov_pay_sync; its output and exit status."""
    out = io.StringIO()
    try:
        call_command("zentov_pay_sync", *args, stdout=out, stderr=io.StringIO())
    except CommandError as exc:
        return out.getvalue() + str(exc), exc.returncode
    return out.getvalue(), 0


def start_in_thread(reference: str) -> tuple[threading.Thread, list[object]]:
    """A start_payment of 7 CNY in a thread of its own; the list gets its payment or its PaymentError."""
    outcome: list[object] = []

    def start():
        try:
            outcome.append(start_payment(Decimal("7"), "CNY", pay_mode="direct", reference=reference))
        except PaymentError as exc:
            outcome.append(exc)
        finally:
            connection.close()

    opening = threading.Thread(target=start)
    opening.start()
    return opening, outcome


@pytest.mark.django_db(transaction=True)
def test_a_payment_never_opened_is_failed_once_no_start_payment_can_be_waiting(held, signals):
    held.hold("POST")  # a start_payment waiting for a slow service
    opening, outcome = start_in_thread("waiting")
    held.wait_for("POST", 1)
    limit = never_opened_after()
    for reference, age in (("stopped", limit + 1), ("young", limit - 60)):  # its worker was killed, or not yet
        Payment.objects.create(reference=reference, amount=Decimal("1"), currency="CNY")
        Payment.objects.filter(reference=reference).update(created_at=timezone.now() - timedelta(seconds=age))

    text, status = sync()
    assert (status, text.splitlines()[0]) == (0, "stopped: failed (never opened, no order id)")
    states = dict(Payment.objects.values_list("reference", "state"))
    assert states == {"waiting": "pending", "stopped": "failed", "young": "pending"}
    assert Payment.objects.get(reference="stopped").reason == NEVER_OPENED
    assert signals == [("failed", None, "failed")]  # the shop never heard of it otherwise

    held.release("POST")
    opening.join(WAIT)
    [opened] = outcome
    assert isinstance(opened, Payment) and opened.state == "pending" and opened.order_id
    held.answer = {"order_id": opened.order_id, "amount": "7", "pay_status": 0}
    assert sync()[1] == 0 and PaymentEvent.objects.count() == 1  # once


@pytest.mark.django_db(transaction=True)
def test_an_order_opened_after_its_payment_was_failed_is_kept_on_it_and_raised(held, caplog):
    """The service answers a start_payment after sync failed its payment: the order id is kept, the caller told."""
    held.hold("POST")
    opening, outcome = start_in_thread("late")
    held.wait_for("POST", 1)
    Payment.objects.filter(reference="late").update(
        created_at=timezone.now() - timedelta(seconds=never_opened_after() + 1))
    assert sync()[1] == 0
    held.release("POST")
    opening.join(WAIT)
    [error] = outcome
    late = Payment.objects.get(reference="late")
    assert isinstance(error, PaymentError) and error.payment.pk == late.pk
    assert late.state == "failed" and late.order_id  # its callbacks find it, and a paid one is an anomaly
    assert f"the service opened order {late.order_id!r} after the payment was already failed" in error.reason
    assert any(record.levelname == "ERROR" and late.order_id in record.getMessage() for record in caplog.records)


@pytest.mark.django_db
def test_a_run_stops_in_time_and_the_next_run_takes_the_others(held, settings):
    """A service that never answers: each query_order takes TIMEOUT; a run of 3 s starts at most 5 of them."""
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "TIMEOUT": 0.5}
    for i in range(10):
        Payment.objects.create(order_id=f"ord_{i}", amount=Decimal("10.5"), currency="CNY")
    held.hold("GET")
    text, status = sync("--seconds", "3")
    first = held.asked()
    assert status == 1 and 1 <= len(first) <= 5  # no call starts in the run's last TIMEOUT
    assert f"{10 - len(first)} payment(s) left for the next run" in text
    sync("--seconds", "3")
    second = held.asked()[len(first):]
    assert second and not set(first) & set(second)  # the longest-unasked first


@pytest.mark.django_db
def test_work_left_for_the_next_run_is_its_own_exit_status(held):
    held.answer["order_id"] = None
    for i in range(2):
        Payment.objects.create(order_id=f"ord_{i}", amount=Decimal("10.5"), currency="CNY")
    assert sync("--seconds", "0") == ("0 payment(s) checked, 0 moved on, 0 could not be refreshed\n"
                                      "2 payment(s) left for the next run: the run's 0 s were used up\n"
                                      "2 payment(s) left for the next run (run more often, or give it more"
                                      " --seconds)", 3)
    assert held.asked() == []
    assert sync() == ("2 payment(s) checked, 0 moved on, 0 could not be refreshed\n", 0)
