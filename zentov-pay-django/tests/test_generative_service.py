"""What the app does with any answer of the service: start_payment, the refreshes and zentov_pay_sync.

A scripted service on 127.0.0.1 answers with generated statuses and bodies. Whatever it says, start_payment and
refresh_payment raise nothing but PaymentError, refresh_on_return raises nothing, zentov_pay_sync ends at most
with CommandError; no payment is left pending without an order id, and a refresh moves a payment only forward
and only on an answer naming its order id and exact amount.
"""

from __future__ import annotations

import io
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from scripted_service import (ORDER_STATUS, RAW_ANSWERS, STATUS_CHANGES, Reply, member, names,
                              raw_replies, replies, reply_of)
from zentov_pay_django import PaymentError, refresh_on_return, refresh_payment, start_payment
from zentov_pay_django import states as table
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

pytestmark = pytest.mark.django_db(transaction=True)  # autocommit, as in a shop: a failed statement spoils nothing
FAST = settings(max_examples=60, deadline=None, suppress_health_check=[
    HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large])
# What decides a payment's money; a refresh's own bookkeeping (when it last asked) may change beside it.
MONEY_FIELDS = ("state", "order_id", "amount", "currency", "reason", "settle_amount", "paid_at", "pay_status",
                "pay_status_text", "settle_status", "settle_status_text", "refund_status", "refund_status_text")


@pytest.fixture
def service(scripted_http_service):
    """Here the service is the scripted one (conftest's ``service`` is the stand-in)."""
    return scripted_http_service


def clean() -> None:
    PaymentEvent.objects.all().delete()
    CallbackReceipt.objects.all().delete()
    Payment.objects.all().delete()


def escaped(call, *allowed: type[BaseException]) -> BaseException | None:
    """Runs ``call``; returns an exception it raised that is not one of ``allowed`` (None when none)."""
    try:
        call()
    except allowed:
        return None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the module's internal failures derive from BaseException
        return exc
    return None


# --- start_payment ---

CREATED = st.just({"order_id": b'"ord_new"', "pay_url": b'"http://127.0.0.1/pay/ord_new"'})
CREATE = {
    "order_id": member(["ord_taken", "", "ord_\x00", "ord_\ud800", "o" * 65, " ", "ord\n"]),
    "pay_url": member(["http://127.0.0.1/pay/ord_new", "https://pay.example/p?x=1", "javascript:alert(1)",
                       "http://127.0.0.1/\x00", "http://127.0.0.1/\ud800", "ftp://x/", "", "https://" + "a" * 3000]),
}
NUL_ORDER_ID = reply_of(b'{"data":{"order_id":"ord_\\u0000","pay_url":"http://127.0.0.1/pay/1"}}')
NUL_PAY_URL = reply_of(b'{"data":{"order_id":"ord_new","pay_url":"http://127.0.0.1/pay/\\u0000"}}')
NUL_REFUSAL = reply_of(b'{"detail":"the service broke\\u0000"}', 500)
SURROGATE_REFUSAL = reply_of(b'{"detail":"\\ud800"}', 503)


@given(reply=st.one_of(replies(CREATED, CREATE), replies(CREATED, CREATE), raw_replies()))
@example(reply=NUL_ORDER_ID)
@example(reply=NUL_PAY_URL)
@example(reply=NUL_REFUSAL)
@example(reply=SURROGATE_REFUSAL)
@example(reply=reply_of(b'{"data":{"order_id":"ord_new","pay_url":"http://127.0.0.1/pay/1"}}'))
@example(reply=reply_of(b'{"data":{"order_id":"ord_taken","pay_url":"http://127.0.0.1/pay/1"}}'))
@example(reply=reply_of(b"[" * 3000))
@example(reply=reply_of(b'{"data":{"order_id":' + b"9" * 5000 + b"}}"))
@example(reply=Reply(RAW_ANSWERS[1], (b"",), 0))
@FAST
def test_start_payment_raises_only_payment_error_and_leaves_no_payment_pending_without_an_order_id(service, reply):
    clean()
    taken = Payment.objects.create(order_id="ord_taken", amount=Decimal("3"), currency="CNY", reference="taken")
    service.answer(reply)
    returned: list[Payment] = []
    problem = escaped(lambda: returned.append(start_payment(Decimal("10.5"), "CNY", pay_mode="direct",
                                                           reference="shop-1")), PaymentError)
    stored = Payment.objects.get(reference="shop-1")
    event(f"start_payment: {'returned' if returned else type(problem).__name__ if problem else 'PaymentError'}")
    if returned:
        assert (stored.state, stored.order_id, stored.pay_url) == ("pending", returned[0].order_id,
                                                                   returned[0].pay_url)
        assert stored.order_id and stored.pay_url.startswith(("http://", "https://"))
    assert (stored.state, bool(stored.order_id)) != ("pending", False), (
        f"left pending without an order id; {type(problem).__name__ if problem else 'nothing'} raised")
    if not returned and problem is None:
        assert (stored.state, stored.order_id) == ("failed", None) and stored.reason
    assert problem is None, f"start_payment let {type(problem).__name__}: {problem} escape"
    assert Payment.objects.get(pk=taken.pk).order_id == "ord_taken"


# --- refresh_payment, refresh_on_return, zentov_pay_sync ---

PAID_WITH_NUL = reply_of(b'{"data":{"order_id":"ord_1","amount":"10.5","pay_status":2,"pay_status_text":"a\\u0000",'
                         b'"settle_status":0,"refund_status":0,"fail_reason":"declined\\u0000"}}')
CLOSED_WITH_SURROGATE = reply_of(b'{"data":{"order_id":"ord_1","amount":"10.5","pay_status":3,'
                                 b'"settle_status":0,"refund_status":0,"fail_reason":"\\ud800"}}')
HUGE_CODE = reply_of(b'{"data":{"order_id":"ord_1","amount":"10.5","pay_status":' + b"9" * 30
                     + b',"settle_status":0,"refund_status":0}}')
ENTRIES = {
    "refresh_payment": (lambda payment: refresh_payment(payment), (PaymentError,)),
    "refresh_on_return": (lambda payment: refresh_on_return(payment), ()),
    "zentov_pay_sync": (lambda payment: call_command("zentov_pay_sync", stdout=io.StringIO(),
                                                     stderr=io.StringIO()), (CommandError,)),
}


def money(payment_pk: int) -> dict:
    return Payment.objects.filter(pk=payment_pk).values(*MONEY_FIELDS).get()


def moved_forward(before: str, after: str) -> bool:
    old, new = table.BY_NAME[before], table.BY_NAME[after]
    return after == before or (not old.final and new.rank > old.rank and old.branch in ("", new.branch))


@pytest.mark.parametrize("entry", list(ENTRIES))
@given(reply=st.one_of(replies(ORDER_STATUS, STATUS_CHANGES), replies(ORDER_STATUS, STATUS_CHANGES), raw_replies()),
       start=st.one_of(st.just("pending"), st.sampled_from([info.name for info in table.TABLE])))
@example(reply=PAID_WITH_NUL, start="pending")
@example(reply=CLOSED_WITH_SURROGATE, start="pending")
@example(reply=HUGE_CODE, start="pending")
@example(reply=reply_of(b'{"data":{"order_id":"ord_1","amount":"10.5","pay_status":1,"settle_status":1,'
                        b'"refund_status":0,"settle_amount":"1e999999"}}'), start="paid")
@example(reply=reply_of(b'{"data":' + b"[" * 3000 + b"]" * 3000 + b"}"), start="pending")
@FAST
def test_a_refresh_moves_a_payment_only_forward_and_only_on_an_answer_naming_it(service, entry, reply, start):
    clean()
    payment = Payment.objects.create(order_id="ord_1", amount=Decimal("10.5"), currency="CNY", state=start,
                                     **table.BY_NAME[start].codes)
    other = Payment.objects.create(order_id="ord_2", amount=Decimal("7"), currency="CNY")  # sync asks about it too
    nameless = Payment.objects.create(amount=Decimal("10.5"), currency="CNY")
    before = {p.pk: money(p.pk) for p in (payment, other, nameless)}
    events_before = {p.pk: p.events.count() for p in (payment, other, nameless)}
    service.answer(reply)
    call, allowed = ENTRIES[entry]
    problem = escaped(lambda: call(Payment.objects.get(pk=payment.pk)), *allowed)
    event(f"{entry}: {type(problem).__name__ if problem else 'no escape'}, {start} -> {money(payment.pk)['state']}")
    for p in (payment, other, nameless):
        after = money(p.pk)
        if not (p.order_id and any(names(fields, p.order_id, p.amount) for fields in reply.fields())):
            assert after == before[p.pk], f"{p.order_id} changed on an answer not naming it"
            assert p.events.count() == events_before[p.pk]
        else:
            assert moved_forward(before[p.pk]["state"], after["state"]), (before[p.pk]["state"], after["state"])
        loaded = Payment.objects.get(pk=p.pk)  # a shop's page still reads it
        assert loaded.settle_amount is None or loaded.settle_amount.is_finite()
    assert problem is None, f"{entry} let {type(problem).__name__}: {problem} escape"
