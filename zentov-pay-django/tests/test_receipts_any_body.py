"""Whatever bytes anyone posts, the notify view answers without a 500 and leaves a receipt that loads."""

from __future__ import annotations

import hashlib
import json
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import callback_body, post_callback
from zentov_pay_django.models import CallbackReceipt, Payment
from zentov_pay_django.stored import text

pytestmark = pytest.mark.django_db

# Any code point, lone surrogates and NUL included (hypothesis leaves surrogates out unless asked).
any_text = st.text(st.characters(codec=None, categories=None, exclude_categories=()), max_size=300)


@pytest.fixture
def payment(keys):
    return Payment.objects.create(order_id="ord_test", amount=Decimal("10.50"), currency="CNY", reference="shop-1")


def _post(client, body: bytes, signature: str = "0" * 64):
    return client.post("/zentov/notify/", body, content_type="application/json",
                       headers={"X-Zentov-Signature": signature})


def _only_receipt(body: bytes) -> CallbackReceipt:
    (receipt,) = CallbackReceipt.objects.all()  # read back: what the admin shows must load
    assert (receipt.body_length, receipt.body_sha256) == (len(body), hashlib.sha256(body).hexdigest())
    return receipt


@pytest.mark.parametrize(
    "body, claimed",
    [
        (b"[" * 3000, ""),  # deeper than Python's recursion limit
        (b'{"order_id":' + b"[" * 3000, ""),
        (b'{"order_id":"ord_test","n":1' + b"0" * 5000 + b"}", "ord_test"),  # beyond int's digit limit
        (b'{"order_id":"ord_test","n":1e999999,"m":-Infinity}', "ord_test"),
        (b'{"order_id":"\\ud800","notify_id":"\\udfff\\ud800"}', "\\ud800"),  # lone surrogates
        (b'{"order_id":"\\ud83d\\ude00"}', "\U0001f600"),  # a pair is one character
        (b'{"order_id":"a\\u0000b","status":"' + b"\\u0000" * 100 + b'"}', "a\\x00b"),
        (b'{"order_id":"' + b"x" * 300 + b'\\ud800"}', "x" * 255),
        (b"\x00", ""),
        (b'"\\ud800"', ""),
        (bytes(range(256)), ""),  # not UTF-8
        (b"\xed\xa0\x80", ""),  # a surrogate encoded in UTF-8, which strict UTF-8 refuses
    ],
    ids=["deep-array", "deep-member", "huge-int", "huge-float", "lone-surrogates", "surrogate-pair", "nul",
         "long-then-surrogate", "nul-byte", "top-level-string", "all-bytes", "encoded-surrogate"],
)
def test_an_unsigned_body_is_refused_with_400_and_a_receipt(client, payment, body, claimed):
    response = _post(client, body)
    assert response.status_code == 400
    assert response.content in (b"refused: the signature does not verify\n", b"refused: the body is not UTF-8\n")
    receipt = _only_receipt(body)
    assert (bytes(receipt.body), receipt.outcome, receipt.verified, receipt.order_id) == (
        body, "refused", False, claimed)
    assert Payment.objects.get().state == "pending"


@given(claims=st.dictionaries(st.sampled_from(["order_id", "status", "notify_id", "amount"]), any_text),
       signature=st.text(st.characters(codec="latin-1"), max_size=100))
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_whatever_an_unsigned_body_claims_its_receipt_keeps_it_storably(client, keys, claims, signature):
    CallbackReceipt.objects.all().delete()
    body = json.dumps(claims).encode()  # lone surrogates travel as \ud800 escapes
    response = _post(client, body, signature)
    assert response.status_code == 400
    receipt = _only_receipt(body)
    assert receipt.order_id == text(claims.get("order_id", ""), 255)
    assert (receipt.status, receipt.notify_id) == (text(claims.get("status", ""), 64),
                                                   text(claims.get("notify_id", ""), 255))
    assert receipt.signature == text(signature, 1024)


@pytest.mark.parametrize(
    "members, status, state, reason",
    [
        # the service's own text with a NUL: stored with the escape, applied once, answered 200
        ({"status": "closed", "reason": "expired\u0000x"}, 200, "closed", "expired\\x00x"),
        ({"status": "failed", "reason": "\u0000" * 5000}, 200, "failed", "\\x00" * 500),
        ({"notify_id": "n\u0000" * 200, "currency": "CNY"}, 200, "paid", ""),
        ({"currency": "C\u0000NY"}, 200, "pending", ""),  # another currency: an anomaly, kept
        ({"order_id": "ord_\u0000"}, 400, "pending", ""),  # no order id of the service
        ({"status": "paid\u0000"}, 400, "pending", ""),
    ],
    ids=["nul-in-reason", "long-nul-reason", "nul-in-notify-id", "nul-in-currency", "nul-in-order-id",
         "nul-in-status"],
)
def test_a_signed_callback_with_nul_is_applied_or_refused_never_lost(client, payment, members, status, state,
                                                                     reason):
    body = callback_body(**members)
    response = post_callback(client, body)
    assert response.status_code == status
    stored = Payment.objects.get()
    assert (stored.state, stored.reason) == (state, reason)
    receipt = _only_receipt(body.encode())
    assert receipt.verified and "\x00" not in receipt.notify_id + receipt.detail + receipt.status
    assert response.content.decode() in ("ok\n", "refused: the callback has no usable order_id, status or amount\n")
    # the service's retry finds the same answer, and the payment moved once
    assert post_callback(client, body).status_code == status
    assert Payment.objects.get().state == state



def test_receive_callback_refuses_a_signature_no_utf8_holds(keys):
    from zentov_pay_django.callbacks import receive_callback

    received = receive_callback(callback_body().encode(), "\ud800" * 64)  # a caller's own str, not a header
    assert (received.http_status, received.answer) == (400, "refused: the signature does not verify")
    assert CallbackReceipt.objects.get().signature == "\\ud800" * 64
