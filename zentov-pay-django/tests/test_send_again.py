"""Delivered events sent again (zentov_pay_deliver --again, the admin action): chosen, ordered and claimed as new."""

from __future__ import annotations

import io
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError

from zentov_pay_django.models import Payment, PaymentEvent

T0 = datetime(2026, 3, 1, 12, 0, tzinfo=timezone.utc)


@pytest.fixture
def delivered(db):
    """Three events stored as delivered while nothing listened: paid and settled of A, paid of B, a day apart."""
    a = Payment.objects.create(order_id="ord_a", amount=Decimal("5"), currency="CNY", state="settled")
    b = Payment.objects.create(order_id="ord_b", amount=Decimal("7"), currency="CNY", state="paid")
    for day, (payment, kind) in enumerate([(a, "paid"), (a, "settled"), (b, "paid")]):
        at = T0 + timedelta(days=day)
        PaymentEvent.objects.create(payment=payment, kind=kind, created_at=at, delivered_at=at)
    return {event.kind + "-" + event.payment.order_id[-1]: event for event in PaymentEvent.objects.all()}


def again(*args: str) -> str:
    out = io.StringIO()
    call_command("zentov_pay_deliver", "--again", *args, stdout=out, stderr=io.StringIO())
    return out.getvalue()


@pytest.mark.parametrize(
    "choose, sent",
    [
        (lambda e: ["--event", str(e["settled-a"].event_id)], [("settled", "ord_a")]),
        (lambda e: ["--payment", "ord_a"], [("paid", "ord_a"), ("settled", "ord_a")]),
        (lambda e: ["--payment", e["paid-b"].payment.reference], [("paid", "ord_b")]),
        (lambda e: ["--since", "2026-03-02", "--until", "2026-03-03T12:00:01+00:00"], [("settled", "ord_a"),
                                                                                       ("paid", "ord_b")]),
        (lambda e: ["--payment", "ord_a", "--since", "2026-03-02T00:00"], [("settled", "ord_a")]),
        (lambda e: ["--payment", "ord_nobody"], []),
    ],
    ids=["event", "payment-order-id", "payment-reference", "time-range", "payment-and-since", "nothing-matches"],
)
def test_chosen_events_reach_receivers_connected_since_in_order_with_their_event_id(delivered, signals, choose,
                                                                                    sent):
    out = again(*choose(delivered))
    assert [(kind, order_id) for kind, order_id, _ in signals] == sent
    assert out.startswith(f"{len(sent)} delivered event(s) to be sent again: {len(sent)} delivered, 0 still")
    assert PaymentEvent.objects.filter(delivered_at__isnull=True).count() == 0
    assert PaymentEvent.objects.count() == 3  # the same events, not copies: same event_id for the receivers


def test_an_event_moot_by_now_is_superseded_again_not_sent(delivered, signals):
    Payment.objects.filter(order_id="ord_a").update(state="refunded")
    refunded = PaymentEvent.objects.create(payment=delivered["paid-a"].payment, kind="refunded",
                                           created_at=T0 + timedelta(days=5), delivered_at=T0 + timedelta(days=5))
    again("--payment", "ord_a")
    assert [kind for kind, *_ in signals] == ["refunded"]  # paid and settled of a refunded payment: never sent
    assert set(PaymentEvent.objects.filter(payment__order_id="ord_a", superseded=True).values_list(
        "kind", flat=True)) == {"paid", "settled"}
    refunded.refresh_from_db()
    assert refunded.delivered_at is not None and not refunded.superseded


def test_a_payment_whose_receivers_run_now_is_left_alone(delivered, signals):
    running = PaymentEvent.objects.create(payment=delivered["paid-a"].payment, kind="refunded",
                                          claimed_by="elsewhere:1:abc",
                                          claimed_until=datetime.now(timezone.utc) + timedelta(minutes=5))
    out = again("--payment", "ord_a", "--payment", "ord_b")
    assert [(kind, order_id) for kind, order_id, _ in signals] == [("paid", "ord_b")]
    assert "2 event(s) left alone" in out
    assert PaymentEvent.objects.get(pk=delivered["paid-a"].pk).delivered_at == T0
    running.refresh_from_db()
    assert running.claimed_by == "elsewhere:1:abc"


def test_a_receiver_that_raises_again_keeps_the_event_undelivered_and_the_command_exits_1(delivered):
    from zentov_pay_django.signals import payment_paid

    def broken(sender, payment, event, **kwargs):
        raise LookupError("no such order")

    payment_paid.connect(broken, weak=False)
    try:
        with pytest.raises(CommandError, match="1 event.s. still undelivered"):
            again("--payment", "ord_b")
    finally:
        payment_paid.disconnect(broken)
    event = PaymentEvent.objects.get(pk=delivered["paid-b"].pk)
    assert (event.delivered_at, event.last_error) == (None, "LookupError: no such order")


@pytest.mark.parametrize(
    "args, refusal",
    [
        (["--again"], "choose them with --event, --payment, --since or --until"),
        (["--payment", "ord_a"], "add --again"),
        (["--again", "--event", "not-a-uuid"], "--event"),
        (["--again", "--since", "yesterday"], "--since"),
    ],
    ids=["again-alone", "chooser-without-again", "bad-event-id", "bad-since"],
)
def test_refused_commands_send_nothing(delivered, signals, args, refusal):
    with pytest.raises(CommandError, match=refusal):
        call_command("zentov_pay_deliver", *args, stdout=io.StringIO(), stderr=io.StringIO())
    assert signals == []


def test_the_admin_action_sends_chosen_events_again(delivered, signals, admin_client, django_user_model, client):
    chosen = [delivered["paid-a"].pk, delivered["settled-a"].pk]
    response = admin_client.post("/admin/zentov_pay_django/paymentevent/", {
        "action": "send_again", "_selected_action": chosen}, follow=True)
    assert "2 event(s) sent again: 2 delivered, 0 still undelivered" in response.content.decode()
    assert [kind for kind, *_ in signals] == ["paid", "settled"]

    from django.contrib.auth.models import Permission

    viewer = django_user_model.objects.create_user("viewer", password="pw", is_staff=True)
    viewer.user_permissions.add(Permission.objects.get(codename="view_paymentevent"))
    client.force_login(viewer)
    listing = client.get("/admin/zentov_pay_django/paymentevent/").content.decode()
    assert "send_again" not in listing  # seeing events is not running receivers again


def test_a_raising_receiver_keeps_its_writes_and_stops_the_receivers_after_it(delivered):
    """What the README says of receivers and transactions: autocommit, in the order connected, all again next time."""
    from django.contrib.auth.models import Group

    from zentov_pay_django.events import redeliver
    from zentov_pay_django.signals import payment_paid

    ran: list[str] = []
    fail = [True]

    def first(sender, payment, event, **kwargs):
        ran.append("first")
        Group.objects.create(name=f"written by first {len(ran)}")

    def second(sender, payment, event, **kwargs):
        ran.append("second")
        Group.objects.create(name=f"written by second {len(ran)}")
        if fail[0]:
            raise LookupError("not yet")

    def third(sender, payment, event, **kwargs):
        ran.append("third")

    for receiver in (first, second, third):
        payment_paid.connect(receiver, weak=False)
    try:
        with pytest.raises(CommandError):
            again("--payment", "ord_b")
        assert ran == ["first", "second"]  # third never ran
        assert Group.objects.count() == 2  # what first and second wrote before second raised stays written
        fail[0] = False
        redeliver()
        assert ran == ["first", "second", "first", "second", "third"]  # every receiver again, from the first
    finally:
        for receiver in (first, second, third):
            payment_paid.disconnect(receiver)


def test_since_and_until_without_time_zones(db, settings, signals):
    """USE_TZ off: the times stored are naive, in TIME_ZONE; an aware --until is turned to that zone, not refused."""
    settings.USE_TZ, settings.TIME_ZONE = False, "Asia/Shanghai"
    a = Payment.objects.create(order_id="ord_a", amount=Decimal("5"), currency="CNY", state="settled")
    b = Payment.objects.create(order_id="ord_b", amount=Decimal("7"), currency="CNY", state="paid")
    for day, (payment, kind) in enumerate([(a, "paid"), (a, "settled"), (b, "paid")]):
        at = datetime(2026, 3, 1 + day, 12, 0)  # noon in Shanghai
        PaymentEvent.objects.create(payment=payment, kind=kind, created_at=at, delivered_at=at)
    # 04:00:01 UTC is 12:00:01 in Shanghai: the paid event of B, written at noon there, is before it
    out = again("--since", "2026-03-02", "--until", "2026-03-03T04:00:01+00:00")
    assert [(kind, order_id) for kind, order_id, _ in signals] == [("settled", "ord_a"), ("paid", "ord_b")]
    assert out.startswith("2 delivered event(s) to be sent again: 2 delivered, 0 still")
