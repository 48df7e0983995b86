"""Events: written with the change, delivered after commit, redelivered until every receiver succeeded."""

from __future__ import annotations

import io
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError

from conftest import callback_body, post_callback
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent
from zentov_pay_django.signals import payment_paid, payment_refunded, payment_settled

pytestmark = pytest.mark.django_db


class Flaky:
    """A receiver that raises while ``broken`` and otherwise keeps (kind, event_id, state at the time)."""

    def __init__(self, *signals):
        self.broken = True
        self.handled: list[tuple[str, str, str]] = []
        self.signals = signals
        for signal in signals:
            signal.connect(self, weak=False)

    def __call__(self, sender, payment, event, **kwargs):
        Payment.objects.filter(pk=payment.pk).update(recipient="touched by a receiver")  # no transaction of the app's
        if self.broken:
            raise RuntimeError("the shop's bug")
        self.handled.append((event.kind, str(event.event_id), payment.state))

    def disconnect(self):
        for signal in self.signals:
            signal.disconnect(self)


@pytest.fixture
def flaky():
    receivers = []

    def make(*signals):
        receivers.append(Flaky(*signals))
        return receivers[-1]

    yield make
    for receiver in receivers:
        receiver.disconnect()


@pytest.fixture
def payment(keys):
    return Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY", recipient="artist")


def post(client, status, n, settle_amount="0"):
    return post_callback(client, callback_body(status=status, notify_id=f"ord_test-{n}", settle_amount=settle_amount))


def deliver_again() -> str:
    out = io.StringIO()
    try:
        call_command("zentov_pay_deliver", stdout=out, stderr=io.StringIO())
    except CommandError:
        pass
    return out.getvalue()


def test_a_receiver_that_raised_gets_the_event_once_after_redelivery(client, payment, flaky,
                                                                     django_capture_on_commit_callbacks):
    receiver = flaky(payment_paid)
    with django_capture_on_commit_callbacks(execute=True):
        assert post(client, "paid", 1).status_code == 200  # committed: the service need not retry
    event = PaymentEvent.objects.get()
    assert (event.kind, event.delivered_at, event.attempts) == ("paid", None, 1)
    assert (event.last_error, event.claimed_by, event.claimed_until) == ("RuntimeError: the shop's bug", "", None)
    # Receivers run in autocommit: a write made before raising stays (a receiver wanting it undone
    # wraps its writes in its own transaction.atomic()).
    assert Payment.objects.get().recipient == "touched by a receiver"

    assert "0 event(s) delivered, 1 still undelivered" in deliver_again()
    receiver.broken = False
    assert "1 event(s) delivered, 0 still undelivered" in deliver_again()
    assert "0 event(s) delivered, 0 still undelivered" in deliver_again()
    assert receiver.handled == [("paid", str(event.event_id), "paid")]
    event.refresh_from_db()
    assert (event.delivered_at is not None, event.attempts, event.last_error, event.claimed_by) == (True, 3, "", "")


def test_settled_before_paid_waits_for_paid_and_both_arrive_in_order(client, payment, flaky,
                                                                     django_capture_on_commit_callbacks):
    receiver = flaky(payment_paid, payment_settled)
    with django_capture_on_commit_callbacks(execute=True):
        post(client, "settled", 1, settle_amount="9.45")
    assert list(PaymentEvent.objects.values_list("kind", "delivered_at")) == [("paid", None), ("settled", None)]
    receiver.broken = False
    deliver_again()
    assert [kind for kind, *_ in receiver.handled] == ["paid", "settled"]
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()


@pytest.mark.parametrize("paid_failed_first", [False, True], ids=["refund-before-delivery", "refund-after-a-failure"])
def test_a_paid_event_still_undelivered_when_the_refund_comes_is_not_sent(client, payment, flaky, paid_failed_first,
                                                                          django_capture_on_commit_callbacks):
    """The README's receiver ships on paid: it must not ship a payment that is refunded by the time it runs."""
    shipping = flaky(payment_paid)
    refunds = flaky(payment_refunded)
    refunds.broken = False
    with django_capture_on_commit_callbacks(execute=True):
        post(client, "paid", 1)
        if not paid_failed_first:  # delivered after both committed: superseded before it was ever sent
            post(client, "refunded", 2)
    if paid_failed_first:
        assert PaymentEvent.objects.get().last_error == "RuntimeError: the shop's bug"
        with django_capture_on_commit_callbacks(execute=True):
            post(client, "refunded", 2)  # its event waits for the paid one
    shipping.broken = False
    deliver_again()
    assert shipping.handled == [] and [kind for kind, *_ in refunds.handled] == ["refunded"]
    # The paid event's failure is no longer true once it is superseded: its last_error goes.
    events = [(e.kind, e.superseded, e.last_error, e.claimed_by, e.delivered_at is not None)
              for e in PaymentEvent.objects.all()]
    assert events == [("paid", True, "", "", True), ("refunded", False, "", "", True)]


def test_events_nobody_listens_to_are_kept_as_delivered(client, payment, django_capture_on_commit_callbacks):
    with django_capture_on_commit_callbacks(execute=True) as callbacks:
        post(client, "settled", 1, settle_amount="9.45")
    assert callbacks == []
    events = list(PaymentEvent.objects.values_list("kind", "skipped"))
    assert events == [("paid", ""), ("settled", "")]
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()


def test_a_jump_to_refunded_names_what_it_skipped(client, payment, django_capture_on_commit_callbacks):
    post(client, "refunded", 1)
    assert list(PaymentEvent.objects.values_list("kind", "skipped")) == [("refunded", "paid")]
    assert "over paid, not announced" in CallbackReceipt.objects.get().detail
