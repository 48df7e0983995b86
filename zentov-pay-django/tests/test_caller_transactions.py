"""What must be committed before anyone else sees it is never done inside the caller's transaction: a payment
before the service is asked about it, events sent again before their receivers run."""

from __future__ import annotations

from decimal import Decimal

import pytest
from django.db import connection, transaction

from zentov_pay_django import PaymentError, start_payment
from zentov_pay_django.events import send_again
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import payment_paid


@pytest.mark.django_db(transaction=True)  # autocommit is the connection's own here, not a test case's
def test_start_payment_with_autocommit_off_saves_and_sends_nothing(service):
    before = len(service.orders())
    transaction.set_autocommit(False)
    try:
        with pytest.raises(PaymentError, match="inside a transaction"):
            start_payment(Decimal("1"), "CNY", pay_mode="direct")
        transaction.rollback()
    finally:
        transaction.set_autocommit(True)
    assert Payment.objects.count() == 0 and len(service.orders()) == before


@pytest.fixture
def receivers_seen():
    """What a payment_paid receiver saw of the database connection when it ran."""
    seen: list[tuple[bool, bool]] = []

    def receiver(sender, payment, event, **kwargs):
        seen.append((connection.in_atomic_block, connection.get_autocommit()))

    payment_paid.connect(receiver, weak=False)
    yield seen
    payment_paid.disconnect(receiver)


@pytest.mark.django_db(transaction=True)
def test_events_sent_again_inside_a_transaction_reach_receivers_once_it_commits(receivers_seen):
    payment = Payment.objects.create(order_id="ord_again", amount=Decimal("5"), currency="CNY", state="paid")
    event = PaymentEvent.objects.create(payment=payment, kind="paid", delivered_at=payment.created_at)
    with transaction.atomic():  # an admin action under ATOMIC_REQUESTS, say
        result = send_again(PaymentEvent.objects.filter(pk=event.pk))
        assert (result.reopened, result.queued) == (1, 1)
        assert receivers_seen == []  # not inside the caller's transaction, with the payment's row locked
    assert receivers_seen == [(False, True)]  # after the commit, in autocommit, nothing held
    event.refresh_from_db()
    assert event.delivered_at is not None and event.attempts >= 1


@pytest.mark.django_db(transaction=True)
def test_events_sent_again_inside_a_transaction_rolled_back_stay_delivered(receivers_seen):
    payment = Payment.objects.create(order_id="ord_back", amount=Decimal("5"), currency="CNY", state="paid")
    event = PaymentEvent.objects.create(payment=payment, kind="paid", delivered_at=payment.created_at)
    with pytest.raises(RuntimeError), transaction.atomic():
        send_again(PaymentEvent.objects.filter(pk=event.pk))
        raise RuntimeError("the caller's request failed")
    event.refresh_from_db()
    assert receivers_seen == [] and event.delivered_at is not None  # as it was: nothing reopened, nothing sent
