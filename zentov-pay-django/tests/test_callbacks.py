"""The notify view: what it refuses, what it applies, and that state only moves forward."""

from __future__ import annotations

from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import SPONSOR_KEY, callback_body, post_callback
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

pytestmark = pytest.mark.django_db


@pytest.fixture
def payment(keys):
    # A second, pending payment whose create never got an order id: nothing may reach it.
    Payment.objects.create(amount=Decimal("10.5"), currency="CNY", reference="no-order-id")
    return Payment.objects.create(order_id="ord_test", amount=Decimal("10.50"), currency="CNY", reference="shop-1")


def states():
    return dict(Payment.objects.values_list("reference", "state"))


@pytest.mark.parametrize(
    "body, sponsor_key, reason",
    [
        (callback_body(), "sk_someone_else", "Invalid callback signature"),
        (callback_body(order_id=None), SPONSOR_KEY, "names no order_id"),
        ('{"status":"paid","order_id":5,"amount":"10.5"}', SPONSOR_KEY, "names no order_id"),
        ('{"status":"paid","order_id":null,"amount":"10.5"}', SPONSOR_KEY, "names no order_id"),
        (callback_body(amount="abc"), SPONSOR_KEY, "amount 'abc' is not a decimal amount"),
        (callback_body(status="settled", settle_amount="abc"), SPONSOR_KEY, "settle_amount 'abc'"),
        (callback_body(status="settled", settle_amount="Infinity"), SPONSOR_KEY, "settle_amount 'Infinity'"),
        (callback_body(status="settled", settle_amount="1e99999"), SPONSOR_KEY, "settle_amount '1e99999'"),
        (callback_body(status="settled", settle_amount="NaN"), SPONSOR_KEY, "settle_amount 'NaN'"),
        (callback_body(status="settled", settle_amount="-9.45"), SPONSOR_KEY, "settle_amount '-9.45'"),
        (callback_body(status="settled", settle_amount="1" * 17), SPONSOR_KEY, "settle_amount '1111"),
        (callback_body(status="chargeback"), SPONSOR_KEY, "unknown status 'chargeback'"),
        ("[1,", SPONSOR_KEY, "Invalid JSON body"),
        (b'{"status":"paid","order_id":"ord_test","amount":"10.5","reason":"\xff"}', SPONSOR_KEY, "not UTF-8"),
    ],
    ids=["forged", "no-order-id", "order-id-number", "order-id-null", "amount-abc", "settle-abc", "settle-infinity", "settle-huge-exponent", "settle-nan", "settle-negative",
         "settle-too-large", "unknown-status", "not-json", "not-utf8"],
)
def test_a_refused_callback_changes_nothing_and_keeps_a_receipt(client, payment, signals, body, sponsor_key, reason,
                                                                django_capture_on_commit_callbacks):
    with django_capture_on_commit_callbacks(execute=True):
        response = post_callback(client, body, sponsor_key)
    assert response.status_code == 400
    # the answer is public: why, in full, is for the receipt and the log
    assert response.content.decode() == {
        "Invalid callback signature": "refused: the signature does not verify\n",
        "Invalid JSON body": "refused: the body is not JSON\n",
        "not UTF-8": "refused: the body is not UTF-8\n",
    }.get(reason, "refused: the callback has no usable order_id, status or amount\n")
    assert states() == {"shop-1": "pending", "no-order-id": "pending"}
    (receipt,) = CallbackReceipt.objects.all()
    raw = body.encode() if isinstance(body, str) else body
    assert (bytes(receipt.body), receipt.outcome) == (raw, "refused")
    assert reason in receipt.detail
    assert receipt.verified == (sponsor_key == SPONSOR_KEY and reason not in ("Invalid JSON body", "not UTF-8"))
    assert signals == []
    # what the shop shows afterwards still loads
    assert [p.settle_amount for p in Payment.objects.all()] == [None, None]


def test_a_callback_without_signature_or_with_get_is_refused(client, payment):
    response = client.post("/zentov/notify/", callback_body(), content_type="application/json")
    assert (response.status_code, response.content) == (400, b"refused: the signature does not verify\n")
    assert client.get("/zentov/notify/").status_code == 405
    assert CallbackReceipt.objects.get().signature == ""


@pytest.mark.parametrize(
    "sequence, final, outcomes, sent",
    [
        (["paid", "paid"], "paid", ["applied", "duplicate"], ["paid"]),
        (["paid", "settled", "refunded"], "refunded", ["applied"] * 3, ["paid", "settled", "refunded"]),
        (["settled", "paid"], "settled", ["applied", "stale"], ["paid", "settled"]),  # the paid one came late
        # refunded before anyone heard of paid: paid is not announced, so nothing ships
        (["refunded", "settled", "paid"], "refunded", ["applied", "stale", "stale"], ["refunded"]),
        (["failed", "paid", "closed"], "failed", ["applied", "anomaly", "anomaly"], ["failed", "anomaly", "anomaly"]),
        (["closed", "closed"], "closed", ["applied", "duplicate"], ["closed"]),
        (["paid", "failed"], "paid", ["applied", "anomaly"], ["paid", "anomaly"]),
        (["closed", "settled"], "closed", ["applied", "anomaly"], ["closed", "anomaly"]),
    ],
)
def test_state_only_moves_forward_and_each_signal_goes_once(client, payment, signals, sequence, final, outcomes,
                                                            sent, django_capture_on_commit_callbacks):
    for n, status in enumerate(sequence, 1):
        with django_capture_on_commit_callbacks(execute=True):
            response = post_callback(client, callback_body(
                status=status, notify_id=f"ord_test-{n}", reason=f"reason of {status}",
                settle_amount="9.45" if status in ("settled", "refunded") else "0"))
        assert response.status_code == 200, response.content
    payment.refresh_from_db()
    assert payment.state == final
    assert [r.outcome for r in CallbackReceipt.objects.order_by("id")] == outcomes
    assert all(r.payment_id == payment.pk and r.verified for r in CallbackReceipt.objects.all())
    assert [(name, order_id) for name, order_id, _ in signals] == [(name, "ord_test") for name in sent]
    assert (payment.paid_at is not None) == (final in ("paid", "settled", "refunded"))
    if final in ("failed", "closed", "refunded"):
        assert payment.reason == f"reason of {final}"
    assert payment.settle_amount == (Decimal("9.45") if final in ("settled", "refunded") else None)
    assert states()["no-order-id"] == "pending"


def test_the_status_codes_follow_a_callback(client, payment, django_capture_on_commit_callbacks):
    post_callback(client, callback_body(status="settled", settle_amount="9.45"))
    payment.refresh_from_db()
    assert (payment.pay_status, payment.pay_status_text, payment.settle_status, payment.settle_status_text,
            payment.refund_status) == (1, "paid", 1, "settled", 0)
    assert payment.settle_amount == Decimal("9.45")


def test_a_refund_before_settling_keeps_no_settle_amount(client, payment, django_capture_on_commit_callbacks):
    post_callback(client, callback_body(status="paid"))
    post_callback(client, callback_body(status="refunded", settle_amount="0", notify_id="ord_test-2"))
    payment.refresh_from_db()
    assert (payment.state, payment.settle_amount, payment.refund_status_text) == ("refunded", None, "refunded")


def test_signals_wait_for_the_commit(client, payment, signals, django_capture_on_commit_callbacks):
    with django_capture_on_commit_callbacks(execute=False) as pending:
        post_callback(client, callback_body())
    assert signals == [] and len(pending) == 1
    pending[0]()
    assert signals == [("paid", "ord_test", "paid")]


def test_the_signature_header_is_configurable(client, payment, settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "SIGNATURE_HEADER": "X-Shop-Signature"}
    assert post_callback(client, callback_body(), header="X-Zentov-Signature").status_code == 400
    assert post_callback(client, callback_body(notify_id="b"), header="X-Shop-Signature").status_code == 200
    assert states()["shop-1"] == "paid"


@pytest.mark.parametrize("missing", ["variable", "auth_key.py", "settings"])
def test_without_credentials_the_view_answers_503_and_tells_only_the_receipt_why(client, payment, monkeypatch,
                                                                                 settings, tmp_path, missing):
    from zentov_pay_django.client import reset_client

    if missing == "variable":
        monkeypatch.delenv("ZENTOV_TEST_SPONSOR_KEY")
        secret = "ZENTOV_TEST_SPONSOR_KEY"
    elif missing == "auth_key.py":
        settings.ZENTOV_PAY = {"NOTIFY_URL": settings.ZENTOV_PAY["NOTIFY_URL"]}
        settings.WORKING_SPACE = secret = str(tmp_path / "keys-live-here")
    else:  # a ZENTOV_PAY the app cannot read: the request still leaves its receipt
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "TIMEOUT": -1}
        secret = "TIMEOUT must be"
    reset_client()
    response = post_callback(client, callback_body())
    assert (response.status_code, response.content) == (503, b"cannot verify callbacks now: send it again later\n")
    receipt = CallbackReceipt.objects.get()
    assert receipt.outcome == "refused" and secret in receipt.detail
    assert states()["shop-1"] == "pending"


def test_the_view_needs_no_csrf_token(payment):
    from django.test import Client

    assert post_callback(Client(enforce_csrf_checks=True), callback_body()).status_code == 200


@given(settle_amount=st.one_of(
    st.text(max_size=30),
    st.from_regex(r"\A-?[0-9]{0,20}(\.[0-9]{0,12})?([eE][+-]?[0-9]{1,6})?\Z"),
    st.decimals(allow_nan=True, allow_infinity=True).map(str),
))
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_whatever_a_signed_settle_amount_says_the_payment_still_loads(client, keys, settle_amount):
    PaymentEvent.objects.all().delete()
    Payment.objects.all().delete()
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    response = post_callback(client, callback_body(status="settled", settle_amount=settle_amount))
    assert response.status_code in (200, 400)
    (payment,) = Payment.objects.all()  # reading it back is what broke the shop's pages
    if response.status_code == 200 and settle_amount == "":  # no settle_amount member worth keeping
        assert (payment.state, payment.settle_amount) == ("settled", None)
    elif response.status_code == 200:
        assert payment.settle_amount == Decimal(settle_amount) and payment.settle_amount.is_finite()
    else:
        assert (payment.state, payment.settle_amount) == ("pending", None)


@pytest.mark.parametrize(
    "body, status, outcome, detail",
    [
        (callback_body(amount="1"), 200, "anomaly", "amount 1 differs from the payment's 10.5"),
        (callback_body(currency="USD"), 200, "anomaly", "currency 'USD' differs from the payment's 'CNY'"),
        # a currency member that is empty or no text is not taken for none
        (callback_body(currency=""), 200, "anomaly", "currency '\"\"' differs from the payment's 'CNY'"),
        ('{"status":"paid","order_id":"ord_test","amount":"10.5","currency":null}', 200, "anomaly",
         "currency 'null' differs from the payment's 'CNY'"),
        (callback_body(order_id="ord_unknown"), 503, "unmatched", "no payment has order_id 'ord_unknown' yet"),
    ],
    ids=["other-amount", "other-currency", "empty-currency", "null-currency", "unknown-order"],
)
def test_a_verified_callback_that_does_not_fit_is_kept_and_told(client, payment, signals, caplog, body, status,
                                                                outcome, detail, django_capture_on_commit_callbacks):
    with django_capture_on_commit_callbacks(execute=True):
        response = post_callback(client, body)
    assert response.status_code == status
    (receipt,) = CallbackReceipt.objects.all()
    assert (receipt.verified, receipt.outcome) == (True, outcome) and detail in receipt.detail
    assert states() == {"shop-1": "pending", "no-order-id": "pending"}
    assert any(r.levelname == "WARNING" and r.name == "zentov_pay_django" for r in caplog.records)
    if outcome == "anomaly":
        assert signals == [("anomaly", "ord_test", "pending")]
        assert detail in PaymentEvent.objects.get(kind="anomaly").detail
    else:
        assert signals == [] and not PaymentEvent.objects.exists()


@pytest.mark.parametrize("blank", ["", " ", "\t\n", "\u3000"], ids=["empty", "space", "tab-newline", "ideographic"])
def test_a_blank_key_verifies_nothing(client, keys, payment, signals, blank):
    keys("ck_unit_tests", blank)
    response = post_callback(client, callback_body(), sponsor_key=blank)  # signed with the blank key itself
    # anyone may post: the answer names no variable, folder or setting; the receipt does
    assert (response.status_code, response.content) == (503, b"cannot verify callbacks now: send it again later\n")
    assert states()["shop-1"] == "pending" and signals == []
    receipt = CallbackReceipt.objects.get()
    assert (receipt.verified, receipt.outcome, receipt.order_id) == (False, "refused", "ord_test")
    assert "ZENTOV_TEST_SPONSOR_KEY not set or empty" in receipt.detail


@pytest.mark.parametrize(
    "body, signature, status, kept, claimed",
    [
        (callback_body(order_id="ord_claimed"), "ab\x00cd", 400, None, "ord_claimed"),  # PostgreSQL text takes no NUL
        (callback_body(order_id="ord_\x00"), "ab", 400, None, "ord_\\x00"),
        (callback_body(reason="x" * 100_000), "forged", 400, 64 * 1024, ""),  # too long to read claims from
        (callback_body(reason="x" * 1000), "forged", 400, None, "ord_test"),
    ],
    ids=["nul-in-header", "nul-in-claimed-order-id", "long-unverified-body", "short-unverified-body"],
)
def test_every_post_leaves_a_receipt_with_a_bounded_body(client, payment, body, signature, status, kept, claimed):
    import hashlib

    raw = body.encode()
    response = client.post("/zentov/notify/", raw, content_type="application/json",
                           headers={"X-Zentov-Signature": signature})
    assert response.status_code == status
    receipt = CallbackReceipt.objects.get()
    assert bytes(receipt.body) == raw[:kept]
    assert (receipt.body_length, receipt.body_sha256) == (len(raw), hashlib.sha256(raw).hexdigest())
    assert (receipt.order_id, receipt.verified, receipt.outcome) == (claimed, False, "refused")
    assert "\x00" not in receipt.signature
    assert states()["shop-1"] == "pending"


def test_a_body_larger_than_django_takes_leaves_a_receipt(client, payment, settings):
    import hashlib

    settings.DATA_UPLOAD_MAX_MEMORY_SIZE = 100_000
    raw = callback_body(reason="y" * 200_000).encode()
    response = post_callback(client, raw)
    assert response.status_code == 413
    receipt = CallbackReceipt.objects.get()
    assert (bytes(receipt.body), receipt.body_length, receipt.body_sha256) == (
        raw[:64 * 1024], len(raw), hashlib.sha256(raw).hexdigest())
    assert receipt.outcome == "refused" and not receipt.verified


@given(sequence=st.lists(st.sampled_from(["paid", "failed", "closed", "settled", "refunded"]), min_size=1,
                         max_size=6))
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_any_order_of_verified_callbacks_moves_forward_and_announces_each_state_once(client, keys, sequence):
    from zentov_pay_django import states as table

    PaymentEvent.objects.all().delete()
    CallbackReceipt.objects.all().delete()
    Payment.objects.all().delete()
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    ranks = []
    for n, status in enumerate(sequence):
        response = post_callback(client, callback_body(status=status, notify_id=f"ord_test-{n}",
                                                       settle_amount="9.45" if status == "settled" else "0"))
        assert response.status_code == 200
        ranks.append(table.BY_NAME[Payment.objects.get().state].rank)
    assert ranks == sorted(ranks)  # never back
    kinds = list(PaymentEvent.objects.order_by("id").values_list("kind", flat=True))
    announced = [kind for kind in kinds if kind != "anomaly"]
    assert len(announced) == len(set(announced))  # each state once
    branches = {table.BY_NAME[kind].branch for kind in announced}
    assert len(branches) <= 1  # never both paid-like and failed-like
    final = Payment.objects.get().state
    assert final == (announced[-1] if announced else "pending")
    if "refunded" in announced and "paid" in announced:
        assert announced.index("paid") < announced.index("refunded")
    # paid is announced exactly when the first report kept the money in: never for a jump to refunded
    assert ("paid" in announced) == (sequence[0] in ("paid", "settled"))
