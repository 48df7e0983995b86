"""Contradictions seen again by sync, refresh or callback: one anomaly each; a lagging answer is none."""

from __future__ import annotations

import io
import logging
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.utils import timezone

from conftest import callback_body, post_callback
from held_service import PENDING
from zentov_pay_django import refresh_payment
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent


def warnings(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "zentov_pay_django" and r.levelno >= logging.WARNING]


@pytest.mark.django_db
def test_a_contradiction_is_one_anomaly_however_often_and_by_whom_it_is_reported(
        held, client, signals, caplog, django_capture_on_commit_callbacks):
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY", state="paid",
                                     paid_at=timezone.now())
    held.answer = {**PENDING, "pay_status": 2, "pay_status_text": "failed"}  # the service still says failed
    caplog.set_level(logging.INFO, "zentov_pay_django")
    with django_capture_on_commit_callbacks(execute=True):
        for _ in range(3):
            call_command("zentov_pay_sync", stdout=io.StringIO())
        assert post_callback(client, callback_body(order_id="ord_t", amount="10.5", status="failed")).status_code == 200
    assert list(PaymentEvent.objects.values_list("kind", "detail")) == [("anomaly", "failed reported for a paid payment")]
    assert signals == [("anomaly", "ord_t", "paid")] and len(warnings(caplog)) == 1
    assert sum(r.getMessage().startswith("anomaly on payment") and "reported again" in r.getMessage()
               and r.levelno == logging.INFO for r in caplog.records) == 3
    receipt = CallbackReceipt.objects.get()  # the repeat still leaves its trace
    assert receipt.outcome == "anomaly" and "reported again" in receipt.detail

    with django_capture_on_commit_callbacks(execute=True):  # what else is reported is a new anomaly, once
        for _ in range(2):
            post_callback(client, callback_body(order_id="ord_t", amount="10.5", status="closed"))
            post_callback(client, callback_body(order_id="ord_t", amount="99", status="paid"))
    assert [detail for _, detail in PaymentEvent.objects.values_list("kind", "detail")][1:] == [
        "closed reported for a paid payment", "paid reported for a paid payment: amount 99 differs from the payment's 10.5"]
    assert len(signals) == 3 and len(warnings(caplog)) == 3
    assert Payment.objects.get(pk=payment.pk).updated_at == payment.updated_at  # nothing about it changed


@pytest.mark.django_db
@pytest.mark.parametrize(
    "state, answer",
    [
        ("paid", {"pay_status": 0}),
        ("failed", {"pay_status": 0}),
        ("closed", {"pay_status": 0}),
        ("settled", {"pay_status": 0}),
        ("settled", {"pay_status": 1}),
        ("refunded", {"pay_status": 1, "settle_status": 1, "settle_amount": "9"}),
    ],
    ids=["paid-pending", "failed-pending", "closed-pending", "settled-pending", "settled-paid", "refunded-settled"],
)
def test_a_lagging_answer_is_no_anomaly(held, signals, caplog, state, answer, django_capture_on_commit_callbacks):
    Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY", state=state)
    held.answer = {**PENDING, **answer}
    caplog.set_level(logging.INFO, "zentov_pay_django")
    with django_capture_on_commit_callbacks(execute=True):
        assert refresh_payment(Payment.objects.get()) is False  # the admin's action asks final payments too
    assert Payment.objects.get().state == state and not PaymentEvent.objects.exists() and signals == []
    assert warnings(caplog) == [] and Payment.objects.get().contradictions == [] and len(held.asked()) == 1


@pytest.mark.django_db
def test_a_reason_from_outside_is_stored_safely(keys, client):
    Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
    body = callback_body(order_id="ord_t", amount="10.5", status="failed", reason="card\x00declined")
    assert post_callback(client, body).status_code == 200
    payment = Payment.objects.get()
    assert payment.state == "failed" and payment.reason == "card\\x00declined"
