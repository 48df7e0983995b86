"""The outbox against a small model: payments move, deliverers succeed, fail, stall or die, time passes.

A stalled deliverer has claimed an event and not come back (it may never: a
killed process); time is a clock the machine sets, never a sleep. What must
hold throughout: a receiver runs for an event only while no other deliverer's
lease on it runs; within its lease it runs only after every earlier event of
the payment is done, and never for a superseded one; what the database marks
delivered, a receiver returned from. At the end, after the leases have run out,
one redelivery leaves nothing undelivered.
"""

from __future__ import annotations

import itertools
from datetime import timedelta
from decimal import Decimal

import pytest
from django.db import transaction
from django.utils import timezone
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from zentov_pay_django import changes, delivery, events, states
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import BY_KIND

pytestmark = pytest.mark.django_db
LEASE = delivery.lease()
order_ids = itertools.count()
WHICH = st.integers(min_value=0, max_value=2)  # which payment, event or stalled deliverer (modulo how many)


class Outbox(RuleBasedStateMachine):
    machine: Outbox | None = None  # the one the receiver reports to

    def __init__(self):
        super().__init__()
        PaymentEvent.objects.all().delete()
        Payment.objects.all().delete()
        Outbox.machine = self
        self.now = timezone.now()
        self.receivers_succeed = True
        self.stalled: list[delivery.Claim] = []
        self.returned: set[int] = set()  # events a receiver returned from
        self.returned_in_lease: set[int] = set()
        self.wrong: list[str] = []
        self.latest: dict[int, int] = {}  # per payment, the last event whose receiver started within its lease

    def clock(self):
        return self.now

    def payment_ids(self):
        return list(Payment.objects.order_by("pk").values_list("pk", flat=True))

    def event_ids(self):
        """The undelivered events, the ones a deliverer can do anything with."""
        return list(PaymentEvent.objects.filter(delivered_at__isnull=True).order_by("pk").values_list("pk", flat=True))

    def receive(self, payment, event):
        """Called by the receiver connected to every payment signal; what it finds wrong is kept, since the
        deliverer takes a receiver's exception for the shop's bug."""
        if event.claimed_until > self.now:  # within its lease: the guarantees hold
            others = [claim.holder for claim in self.stalled if claim.event.pk == event.pk
                      and claim.holder != event.claimed_by and claim.event.claimed_until > self.now]
            if others:
                self.wrong.append(f"event {event.pk} runs while {others} still hold it")
            if PaymentEvent.objects.filter(payment_id=payment.pk, pk__lt=event.pk, delivered_at__isnull=True).exists():
                self.wrong.append(f"event {event.pk} runs before an earlier event of its payment is done")
            if states.superseded(event.kind, payment.state):
                self.wrong.append(f"event {event.pk} ({event.kind}) sent for a {payment.state} payment")
            if self.latest.get(payment.pk, 0) > event.pk:
                self.wrong.append(f"event {event.pk} runs after a later event of its payment ran")
            self.latest[payment.pk] = event.pk
        if not self.receivers_succeed:
            raise RuntimeError("the shop's bug")
        self.returned.add(event.pk)
        if event.claimed_until > self.now:
            self.returned_in_lease.add(event.pk)

    @rule(which=WHICH, incoming=st.sampled_from(states.REACHABLE))
    def report(self, which, incoming):
        """A verified report of ``incoming`` on a payment (a new one past the last): it moves, or an anomaly."""
        payments = self.payment_ids()
        if which >= len(payments):
            payments.append(Payment.objects.create(order_id=f"ord_model_{next(order_ids)}", amount=Decimal("1"),
                                                   currency="CNY").pk)
            which = len(payments) - 1
        with transaction.atomic():
            changes.apply(changes.lock(pk=payments[which]), incoming)

    @rule(which=WHICH, succeed=st.booleans())
    def deliver(self, which, succeed):
        ids = self.event_ids()
        if ids:
            self.receivers_succeed = succeed
            delivery.deliver([ids[which % len(ids)]], self.clock)

    @rule(which=WHICH)
    def stall(self, which):
        """A deliverer claims an event and does not come back (yet): a slow receiver, or a killed process."""
        ids = self.event_ids()
        if ids:
            claim = delivery.claim_event(ids[which % len(ids)], self.now)
            if isinstance(claim, delivery.Claim):
                self.stalled.append(claim)

    @rule(which=WHICH, succeed=st.booleans())
    def come_back(self, which, succeed):
        """A stalled deliverer runs its receivers after all, perhaps after its lease ran out."""
        if self.stalled:
            claim = self.stalled.pop(which % len(self.stalled))
            self.receivers_succeed = succeed
            done = delivery.run_claimed(claim, self.clock)
            if done is delivery.Done.LOST:
                assert PaymentEvent.objects.get(pk=claim.event.pk).claimed_by != claim.holder

    @rule(seconds=st.sampled_from([1, LEASE.total_seconds() / 2, LEASE.total_seconds(),
                                   LEASE.total_seconds() * 2]))
    def tick(self, seconds):
        self.now += timedelta(seconds=seconds)

    @rule(succeed=st.booleans())
    def redeliver(self, succeed):
        self.receivers_succeed = succeed
        events.redeliver(self.clock)

    @invariant()
    def marks_agree_with_receivers(self):
        assert self.wrong == []
        rows = PaymentEvent.objects.values_list("pk", "delivered_at", "superseded", "claimed_by", "claimed_until",
                                                "last_error")
        marks = {pk: rest for pk, *rest in rows}
        for pk, (delivered_at, superseded, claimed_by, claimed_until, last_error) in marks.items():
            if delivered_at is None:
                continue
            assert (claimed_by, claimed_until, last_error) == ("", None, "")
            if superseded:
                assert pk not in self.returned_in_lease
            else:
                assert pk in self.returned, f"event {pk} marked delivered, no receiver returned"
        for claim in self.stalled:
            if claim.event.claimed_until > self.now:  # nobody else may mark or take it while the lease runs
                assert marks[claim.event.pk][0] is None and marks[claim.event.pk][2] == claim.holder

    def teardown(self):
        self.now += 3 * LEASE  # every stalled deliverer's lease has run out
        self.receivers_succeed = True
        assert events.redeliver(self.clock).undelivered == 0
        left = list(PaymentEvent.objects.filter(delivered_at__isnull=True).values_list("pk", "last_error"))
        assert left == []
        self.marks_agree_with_receivers()
        Outbox.machine = None


def test_the_outbox_against_its_model():
    def receiver(sender, payment, event, **kwargs):
        Outbox.machine.receive(payment, event)

    for signal in BY_KIND.values():
        signal.connect(receiver, weak=False)
    try:
        run_state_machine_as_test(Outbox, settings=settings(
            max_examples=100, stateful_step_count=30, deadline=None,
            suppress_health_check=[HealthCheck.too_slow]))
    finally:
        for signal in BY_KIND.values():
            signal.disconnect(receiver)
