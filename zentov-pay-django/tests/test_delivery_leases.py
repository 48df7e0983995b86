"""Leases: a deliverer holds an event while its receivers run, until DELIVERY_LEASE runs out; then another may
take it over. Time is a clock the test sets."""

from __future__ import annotations

from datetime import timedelta
from decimal import Decimal

import pytest
from django.db import transaction
from django.utils import timezone

from zentov_pay_django import changes
from zentov_pay_django.delivery import Claim, Done, claim_event, deliver, lease, run_claimed
from zentov_pay_django.events import redeliver
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import payment_paid, payment_settled

pytestmark = pytest.mark.django_db
SECOND = timedelta(seconds=1)


@pytest.fixture
def received():
    """(kind, holder) of each event a receiver got, in order."""
    calls: list[tuple[str, str]] = []

    def receiver(sender, payment, event, **kwargs):
        calls.append((event.kind, event.claimed_by))

    for signal in (payment_paid, payment_settled):
        signal.connect(receiver, weak=False)
    yield calls
    for signal in (payment_paid, payment_settled):
        signal.disconnect(receiver)


@pytest.fixture
def paid_and_settled(received):
    """A payment that jumped to settled: its paid and settled events, written and not delivered yet."""
    payment = Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    with transaction.atomic():
        changes.apply(changes.lock(pk=payment.pk), "settled")
    return list(PaymentEvent.objects.order_by("pk"))


def test_a_stalled_deliverer_holds_its_event_and_the_later_ones_until_its_lease_runs_out(paid_and_settled, received):
    paid, settled = paid_and_settled
    start = timezone.now()
    stalled = claim_event(paid.pk, start)  # and does not come back: a killed worker
    assert isinstance(stalled, Claim) and stalled.event.attempts == 1

    before = start + lease() - SECOND
    assert deliver([paid.pk, settled.pk], lambda: before) == (0, 2)
    assert redeliver(lambda: before) == (0, 0, 0)  # its deliverer may still be at it: nothing to report yet
    assert received == []

    after = start + lease()
    assert redeliver(lambda: after + SECOND).delivered == 2  # taken over: paid, then settled
    assert [kind for kind, _ in received] == ["paid", "settled"]
    assert received[0][1] not in ("", stalled.holder)
    assert PaymentEvent.objects.get(pk=paid.pk).attempts == 2


@pytest.mark.parametrize("taken_over", [True, False], ids=["taken-over", "nobody-took-it"])
def test_a_deliverer_back_after_its_lease_marks_the_event_only_if_nobody_took_it_over(paid_and_settled, received,
                                                                                      taken_over):
    paid, _ = paid_and_settled
    start = timezone.now()
    late = claim_event(paid.pk, start)
    after = start + lease() + SECOND
    other = claim_event(paid.pk, after) if taken_over else None
    assert isinstance(other, Claim) == taken_over

    assert run_claimed(late, lambda: after) is (Done.LOST if taken_over else Done.DELIVERED)
    event = PaymentEvent.objects.get(pk=paid.pk)
    if taken_over:  # still the other deliverer's: a later event may not go yet
        assert (event.delivered_at, event.claimed_by) == (None, other.holder)
        assert run_claimed(other, lambda: after) is Done.DELIVERED
        event.refresh_from_db()
    assert (event.delivered_at is not None, event.claimed_by, event.claimed_until) == (True, "", None)


def test_an_interrupted_deliverer_gives_its_event_back_at_once(paid_and_settled):
    paid, _ = paid_and_settled

    def interrupted(sender, payment, event, **kwargs):
        raise KeyboardInterrupt

    payment_paid.connect(interrupted, weak=False)
    try:
        with pytest.raises(KeyboardInterrupt):
            deliver([paid.pk])
    finally:
        payment_paid.disconnect(interrupted)
    event = PaymentEvent.objects.get(pk=paid.pk)
    assert (event.delivered_at, event.claimed_by, event.last_error) == (None, "", "interrupted: KeyboardInterrupt")
