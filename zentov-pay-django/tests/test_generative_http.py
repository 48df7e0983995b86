"""The app's two public URLs under generated requests: the notify view and the status endpoint.

Whatever is posted to the notify view (any bytes, nesting thousands deep, numbers of 5000 digits, NUL and lone
surrogates in every member, odd content types, missing or mangled signatures, and genuinely signed bodies around a
real payment), it answers without a 5xx (but the documented 503 for a kept unmatched callback), keeps exactly one
receipt, and moves a payment only forward and only on a verified body naming its order id and exact amount (and
its currency, when the body has one). Whatever token the status endpoint is given, it answers without a 5xx, 404
for a token it did not issue, and never with the shop's internals.
"""

from __future__ import annotations

import json
import os
import re
from decimal import Decimal
from urllib.parse import quote

import pytest
from django.core import signing
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from zentov_pay_sandbox.testing import callback_text, sign_callback

from conftest import SPONSOR_KEY
from scripted_service import (DEEP, HUGE_NUMBERS, ORDER_STATUS, STATUS_CHANGES, broken, fixed,
                              json_object, json_values, member, names, read_json, replies, reply_of, strings,
                              weighted)
from zentov_pay_django import PaymentError, start_payment, status_url
from zentov_pay_django.returns import status_token
from zentov_pay_django import states as table
from zentov_pay_django.client import reset_client
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

pytestmark = pytest.mark.django_db(transaction=True)  # autocommit, as in a shop: a failed statement spoils nothing
FAST = settings(max_examples=150, deadline=None, suppress_health_check=[
    HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large])
MONEY_FIELDS = ("state", "order_id", "amount", "currency", "reason", "settle_amount", "paid_at", "pay_status",
                "pay_status_text", "settle_status", "settle_status_text", "refund_status", "refund_status_text")
# What nobody outside the shop should read in an answer: its addresses, settings, variables, files, exceptions.
INTERNALS = re.compile(r"https?://|127\.0\.0\.1|ZENTOV_|NOTIFY_URL|BASE_URL|WORKING_SPACE|auth_key|SECRET_KEY"
                       r"|Traceback|\b\w+(Error|Exception)\b|IncompleteRead|RemoteDisconnected|BadStatusLine")


def clean() -> None:
    PaymentEvent.objects.all().delete()
    CallbackReceipt.objects.all().delete()
    Payment.objects.all().delete()


def money(payment_pk: int) -> dict:
    return Payment.objects.filter(pk=payment_pk).values(*MONEY_FIELDS).get()


def moved_forward(before: str, after: str) -> bool:
    old, new = table.BY_NAME[before], table.BY_NAME[after]
    return after == before or (not old.final and new.rank > old.rank and old.branch in ("", new.branch))


def payment_in(state: str, **fields) -> Payment:
    return Payment.objects.create(state=state, **{**table.BY_NAME[state].codes, **fields})


# --- the notify view ---

def _callback(info: table.StateInfo) -> dict[str, bytes]:
    text = callback_text(status=info.name, order_id="ord_test", notify_id="ord_test-1",
                         settle_amount="9.45" if info.name == "settled" else "0",
                         reason="declined" if info.final else "")
    return {name: value.encode() for name, value in _members(text).items()}


def _members(text: str) -> dict[str, str]:
    """The members of a flat JSON object of strings, each as its JSON text, in order."""
    return {name: json.dumps(value, ensure_ascii=False) for name, value in json.loads(text).items()}


CALLBACK = st.sampled_from(table.TABLE[1:]).map(_callback)  # what the service says of ord_test in each state
CHANGES = {
    "order_id": member(["ord_other", "ord_other", "ORD_TEST", "ord_test ", " ord_test", "ord_tes", "ord_test\x00", "",
                        "ord_\ud800", "x" * 100]),
    "amount": weighted(*[strings(["10.51", "1", "10.49", "0.5", "105", "10.05", "20"])] * 3,
                       strings(["10.50", "010.5", "10.500000000"]),  # the same amount, written otherwise
                       strings(["-10.5", "+10.5", "1e1", "10.5e0", "Infinity", "NaN", "", " 10.5", "10,5", "1e999999",
                                "9" * 5000, "10.5\x00", "0x10"]),
                       st.sampled_from([b"10.5", b"1e999999", b"1" + b"0" * 5000]), json_values(), st.none()),
    "currency": member(["USD", "cny", "CNY\x00", "", "CNY "]),
    "status": member(["paid", "failed", "closed", "settled", "refunded", "pending", "PAID", "paid\x00", "chargeback",
                      "\ud800"]),
    "settle_amount": member(["9.45", "10.5", "-1", "abc", "1e999999", "", "NaN", "1" * 30, "0"]),
    "reason": member(["payer cancelled", "\x00", "declined\x00", "\ud800", "x" * 10_000]),
    "notify_id": member(["n-2", "\x00", "\ud800", "x" * 1000]),
    "pay_mode": member(["direct", "\x00"]),
    "expired": member(["true", "\ud800"]),
}
BODIES = weighted(
    *[json_object(CALLBACK, CHANGES)] * 4,
    broken(json_object(CALLBACK, CHANGES)),
    json_values(),
    fixed(DEEP + HUGE_NUMBERS),
    st.binary(max_size=300),
)
STARTS = st.one_of(st.just("pending"), st.sampled_from([info.name for info in table.TABLE]))
# How the signature header comes: right, absent, or mangled on the way.
SIGNINGS = ["signed", "none", "other-key", "twice", "comma-space", "upper", "padded", "truncated", "prefixed", "nul",
            "other-header", "garbage"]
MAY_VERIFY = {"signed", "upper", "padded"}  # the right HMAC, perhaps written otherwise
CONTENT_TYPES = ["application/json", "application/json; charset=utf-8", "text/plain", "", "application/octet-stream",
                 "application/x-www-form-urlencoded", "multipart/form-data; boundary=zz", "application/json; charset=latin-1",
                 "garbage/\x00"]
NUL_REASON = b'{"status":"closed","order_id":"ord_test","amount":"10.5","currency":"CNY","reason":"declined\\u0000"}'
SURROGATE_STATUS = b'{"status":"\\ud800","order_id":"ord_test","amount":"10.5"}'


def signature_headers(body: bytes, how: str, garbage: str) -> dict[str, str]:
    right = sign_callback(body, SPONSOR_KEY)
    value = {
        "signed": right, "other-key": sign_callback(body, "sk_someone_else"), "twice": f"{right},{right}",
        "comma-space": f"{right}, {right}", "upper": right.upper(), "padded": f" {right} ", "truncated": right[:-1],
        "prefixed": f"sha256={right}", "nul": right + "\x00", "other-header": right, "garbage": garbage,
    }.get(how)
    if value is None:
        return {}
    return {"X-Zentov-Signatur" if how == "other-header" else "X-Zentov-Signature": value}


@given(body=BODIES, how=st.one_of(st.just("signed"), st.sampled_from(SIGNINGS)),
       content_type=st.sampled_from(CONTENT_TYPES), start=STARTS,
       garbage=st.binary(max_size=80).map(lambda b: b.decode("latin-1").replace("\r", "").replace("\n", "")))
@example(body=NUL_REASON, how="signed", content_type="application/json", start="pending", garbage="")
@example(body=SURROGATE_STATUS, how="none", content_type="application/json", start="pending", garbage="")
@example(body=SURROGATE_STATUS, how="signed", content_type="application/json", start="pending", garbage="")
@example(body=b"[" * 3000, how="none", content_type="application/json", start="pending", garbage="")
@example(body=b'{"order_id":' * 3000, how="none", content_type="text/plain", start="pending", garbage="")
@example(body=b'{"status":"paid","order_id":"ord_test","amount":"10.5","x":' + b"9" * 5000 + b"}", how="signed",
         content_type="application/json", start="pending", garbage="")
@example(body=b'{"status":"paid","order_id":"ord_test","amount":"10.5","currency":null}', how="signed",
         content_type="application/json", start="pending", garbage="")
@example(body=b'{"status":"paid","order_id":"ord_test","amount":"10.5","reason":"\xed\xa0\x80"}', how="signed",
         content_type="application/json", start="pending", garbage="")
@FAST
def test_any_post_to_the_notify_view_leaves_one_receipt_and_moves_money_only_as_signed(client, keys, body, how,
                                                                                        content_type, start, garbage):
    clean()
    payment = payment_in(start, order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    other = payment_in("pending", order_id="ord_other", amount=Decimal("10.5"), currency="USD")
    nameless = payment_in("pending", amount=Decimal("10.5"), currency="CNY")
    payments = (payment, other, nameless)
    before = {p.pk: money(p.pk) for p in payments}
    events_before = {p.pk: set(p.events.values_list("pk", flat=True)) for p in payments}
    receipts_before = set(CallbackReceipt.objects.values_list("pk", flat=True))

    response = client.generic("POST", "/zentov/notify/", body, content_type=content_type,
                              headers=signature_headers(body, how, garbage))

    new_receipts = CallbackReceipt.objects.exclude(pk__in=receipts_before)
    assert new_receipts.count() == 1, f"{new_receipts.count()} receipts for one request"
    receipt = new_receipts.get()
    event(f"notify: {response.status_code} {receipt.outcome}")
    assert response.status_code in (200, 400, 413) or (response.status_code, receipt.outcome) == (503, "unmatched"), (
        response.status_code, receipt.outcome, receipt.detail)
    assert not INTERNALS.search(response.content.decode("utf-8", "replace")), response.content
    try:
        utf8 = body.decode("utf-8")
    except UnicodeDecodeError:
        utf8 = None
    documents = read_json(body) if how in MAY_VERIFY and utf8 is not None else []
    if not documents:
        assert not receipt.verified and receipt.outcome == "refused"
    for p in payments:
        after = money(p.pk)
        new_events = p.events.exclude(pk__in=events_before[p.pk])
        if not (p.order_id and any(names(d, p.order_id, p.amount, p.currency) for d in documents)):
            assert after == before[p.pk], f"{p.order_id} changed on a callback not naming it, or not verified"
            told = any(isinstance(d, dict) and p.order_id and d.get("order_id") == p.order_id for d in documents)
            assert set(new_events.values_list("kind", flat=True)) <= ({"anomaly"} if told else set())
        else:
            assert moved_forward(before[p.pk]["state"], after["state"]), (before[p.pk]["state"], after["state"])
        loaded = Payment.objects.get(pk=p.pk)  # a shop's page still reads it
        assert loaded.settle_amount is None or loaded.settle_amount.is_finite()


# --- the status endpoint ---

@pytest.fixture
def service(scripted_http_service):
    """Here the service is the scripted one (conftest's ``service`` is the stand-in)."""
    return scripted_http_service


def _forge(real: str, how: str, text: str) -> str:
    return {
        "text": text, "appended": real + text, "cut": real[:len(real) - 1 - len(text) % len(real)],
        "upper": real.upper(), "swapped": real[:-1] + ("A" if real[-1] != "A" else "B"),
        "other-salt": signing.Signer(salt="another").sign("shop-1"),
        "other-key": signing.Signer(key="not-the-secret", salt="zentov_pay_django.status").sign("shop-1"),
        # Signed with the site's key: a reference no payment has (a NUL none can have: the database refuses it).
        "unknown-reference": signing.Signer(salt="zentov_pay_django.status").sign(text.replace("\x00", "") or "x"),
    }[how]


FORGERIES = ["text", "appended", "cut", "upper", "swapped", "other-salt", "other-key", "unknown-reference"]


@given(how=st.sampled_from(FORGERIES), text=st.text(max_size=40), raw=st.one_of(st.none(), st.binary(max_size=40)))
@example(how="text", text="", raw=b"%00")
@example(how="text", text="", raw=b"\xff\xfe/..")
@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_a_token_not_issued_is_404_and_tells_nothing(client, service, how, text, raw):
    clean()
    payment = payment_in("pending", order_id="ord_1", amount=Decimal("10.5"), currency="CNY", reference="shop-1")
    real = status_token(payment)
    token = raw if raw is not None else _forge(real, how, text).encode("utf-8", "surrogatepass")
    if token == real.encode():
        return
    response = client.get(f"/zentov/status/{quote(token, safe='')}/")
    assert response.status_code == 404, (token, response.status_code)
    assert not INTERNALS.search(response.content.decode("utf-8", "replace")), response.content


OPENINGS = {
    "opened": reply_of(b'{"data":{"order_id":"ord_1","pay_url":"http://127.0.0.1/pay/ord_1"}}'),
    "refused": reply_of(b'{"detail":"merchant not enabled"}', 500),
    "cut-short": reply_of(b'{"data":{"order_id"', 200)._replace(
        raw=b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nConnection: close\r\n\r\n{\"data\":{\"order_id\""),
    "not-http": reply_of(b"")._replace(raw=b"SPDY/9 200 fine\r\n\r\n"),
    "no-pay-url": reply_of(b'{"data":{"order_id":"ord_1"}}'),
    "no-order-id": reply_of(b'{"data":{"order_id":5,"pay_url":"http://127.0.0.1/pay/5"}}'),
    "no-notify-url": None,
    "no-credentials": None,
}


@given(opening=st.sampled_from(list(OPENINGS)), answer=replies(ORDER_STATUS, STATUS_CHANGES),
    polls=st.integers(min_value=1, max_value=3))
@settings(max_examples=60, deadline=None, suppress_health_check=[
    HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
def test_the_status_of_any_payment_answers_public_facts_only(client, service, settings, opening, answer, polls):
    clean()
    zentov_pay = settings.ZENTOV_PAY
    if opening == "no-notify-url":
        settings.ZENTOV_PAY = {key: value for key, value in zentov_pay.items() if key != "NOTIFY_URL"}
    if opening == "no-credentials":
        sponsor_key = os.environ.pop("ZENTOV_TEST_SPONSOR_KEY")
        reset_client()
    try:
        if OPENINGS[opening] is not None:
            service.answer(OPENINGS[opening])
        try:
            start_payment(Decimal("10.5"), "CNY", pay_mode="direct", reference="shop-1")
        except PaymentError:
            pass
    finally:
        settings.ZENTOV_PAY = zentov_pay
        if opening == "no-credentials":
            os.environ["ZENTOV_TEST_SPONSOR_KEY"] = sponsor_key
            reset_client()
    payment = Payment.objects.get(reference="shop-1")
    service.answer(answer)
    for _ in range(polls):
        response = client.get(status_url(payment))
        assert response.status_code == 200, response.content
        data = response.json()
        event(f"status: {opening} -> {data['state']}")
        assert data["state"] in table.BY_NAME and data["reference"] == "shop-1"
        assert not INTERNALS.search(response.content.decode()), data
