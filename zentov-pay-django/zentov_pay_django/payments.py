"""Opening payments, applying callbacks and refreshing from ``query_order``.

Every change of a payment's state goes through ``_advance`` on a row locked with
``select_for_update`` inside one transaction, and only ever moves it forward, so
two callbacks racing each other, a repeated one or a late one change it once.
"""

from __future__ import annotations

import functools
import json
import logging
import re
from decimal import Decimal
from typing import NamedTuple

from asgiref.sync import sync_to_async
from django.core.exceptions import ImproperlyConfigured
from django.db import IntegrityError, transaction
from django.utils import timezone

from .client import get_client
from .conf import get_config
from .models import CallbackReceipt, Payment
from .signals import BY_STATE

log = logging.getLogger("zentov_pay_django")

CALLBACK_STATES = ("paid", "failed", "closed", "settled", "refunded")
MODES = ("split", "direct")
# A plain decimal as the service writes amounts: digits, at most one point, no sign or exponent.
_PLAIN_DECIMAL = re.compile(r"\A[0-9]{1,64}(?:\.[0-9]{1,64})?\Z")
_MAX_INTEGER_DIGITS = Payment.AMOUNT_DIGITS - Payment.AMOUNT_PLACES
SIGNIFICANT_DIGITS = 15

Outcome = CallbackReceipt.Outcome


class PaymentError(Exception):
    """A payment could not be opened (or refreshed); ``payment`` is the ``Payment`` it concerns.

    When opening failed, the payment is saved as failed with ``reason`` and the
    original exception is the ``__cause__``.
    """

    def __init__(self, payment: Payment, reason: str) -> None:
        super().__init__(reason)
        self.payment = payment
        self.reason = reason


# -- amounts -------------------------------------------------------------------


def _fits_field(value: Decimal) -> bool:
    # 15 significant digits: SQLite keeps decimals as doubles and Django reads them back
    # to 15 digits, so a longer amount would come back as another one.
    sign, digits, exponent = value.as_tuple()
    return (-exponent <= Payment.AMOUNT_PLACES and value.adjusted() < _MAX_INTEGER_DIGITS
            and len(digits) <= SIGNIFICANT_DIGITS)


def parse_amount(text: str) -> Decimal | None:
    """The decimal a service amount text names, or None unless it is a plain finite decimal that fits a Payment."""
    if not _PLAIN_DECIMAL.match(text):
        return None
    value = Decimal(text)
    return value if _fits_field(value.normalize()) else None


def checked_amount(amount: object) -> Decimal:
    """``amount`` as a Decimal that survives ``float()`` exactly and fits a Payment; raises otherwise."""
    if isinstance(amount, bool) or not isinstance(amount, (Decimal, int)):
        raise TypeError(f"amount must be a Decimal (or int), not {type(amount).__name__}")
    value = Decimal(amount)
    if not value.is_finite() or value <= 0:
        raise ValueError(f"amount must be a finite Decimal greater than 0, got {value}")
    if not _fits_field(value.normalize()):
        raise ValueError(
            f"amount {value} does not fit: at most {SIGNIFICANT_DIGITS} significant digits,"
            f" {_MAX_INTEGER_DIGITS} before the point and {Payment.AMOUNT_PLACES} after it"
        )
    # The module sends a double; it must name this very amount, or the payer pays another one.
    if Decimal(repr(float(value))) != value:
        raise ValueError(f"amount {value} has no exact double form; it would be sent as {float(value)!r}")
    return value


# -- state changes -------------------------------------------------------------

_CODES = {
    # state: (pay_status, pay_status_text) and any further codes it implies
    "paid": {"pay_status": 1, "pay_status_text": "paid"},
    "failed": {"pay_status": 2, "pay_status_text": "failed"},
    "closed": {"pay_status": 3, "pay_status_text": "closed"},
    "settled": {"pay_status": 1, "pay_status_text": "paid", "settle_status": 1, "settle_status_text": "settled"},
    "refunded": {"pay_status": 1, "pay_status_text": "paid", "refund_status": 1, "refund_status_text": "refunded"},
}


def _advance(payment: Payment, state: str, *, reason: str = "", settle_amount: Decimal | None = None,
             codes: dict | None = None) -> str:
    """Moves a locked payment to `state` when that is further along; returns the receipt outcome.

    The signals of every state passed on the way (a ``settled`` that arrives before
    its ``paid`` sends both) are sent after the transaction commits.
    """
    current = payment.state
    if state == current:
        outcome = Outcome.DUPLICATE
    elif current in Payment.FINAL or Payment.RANK[state] <= Payment.RANK[current]:
        outcome = Outcome.STALE
    else:
        outcome = Outcome.APPLIED
    if outcome != Outcome.APPLIED:
        if outcome == Outcome.DUPLICATE and codes:
            for name, value in codes.items():
                setattr(payment, name, value)
            payment.save()
        return outcome

    passed = [state]
    if state in ("settled", "refunded") and current == "pending":
        passed.insert(0, "paid")
    if state in ("paid", "settled", "refunded") and payment.paid_at is None:
        payment.paid_at = timezone.now()
    if state in ("failed", "closed", "refunded"):
        payment.reason = reason
    # A refund before settling carries settle_amount 0: nothing was settled.
    if settle_amount is not None and (state == "settled" or (state == "refunded" and settle_amount > 0)):
        payment.settle_amount = settle_amount
    for name, value in (codes if codes is not None else _CODES[state]).items():
        setattr(payment, name, value)
    payment.state = state
    payment.save()
    for name in passed:
        signal = BY_STATE[name]
        transaction.on_commit(functools.partial(signal.send, sender=Payment, payment=payment))
    return outcome


# -- opening a payment ---------------------------------------------------------


def _require_str(name: str, value: object, limit: int) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if len(value) > limit:
        raise ValueError(f"{name} is longer than {limit} characters")


def _fail(payment: Payment, reason: str) -> PaymentError:
    Payment.objects.filter(pk=payment.pk, state=Payment.State.PENDING).update(
        state=Payment.State.FAILED, reason=reason, updated_at=timezone.now()
    )
    payment.refresh_from_db()
    log.warning("payment %s could not be opened: %s", payment.reference, reason)
    return PaymentError(payment, reason)


def _reply_problem(order_id: object, pay_url: object) -> str:
    if not isinstance(order_id, str) or not order_id:
        return f"the service's reply has no order_id: {order_id!r}"
    if len(order_id) > 64:
        return f"the service's order_id is longer than 64 characters: {order_id[:80]!r}"
    if not isinstance(pay_url, str) or not pay_url.startswith(("https://", "http://")):
        return f"the service's reply has no http(s) pay_url: {pay_url!r}"
    if len(pay_url) > 2048:
        return "the service's pay_url is longer than 2048 characters"
    return ""


def start_payment(amount: Decimal, currency: str, recipient_account: str, *, pay_mode: str = "split",
                  return_url: str | None = None, reference: str | None = None) -> Payment:
    """Opens a payment and returns it with ``order_id`` and ``pay_url`` set; send the payer to ``pay_url``.

    ``amount`` is a finite positive ``Decimal`` that a double represents exactly
    (``Decimal("10.50")``; never a float). Wrong arguments (or a ``reference``
    that another payment has) raise ``TypeError`` or ``ValueError`` and save
    nothing. Otherwise the ``Payment`` is saved first; if the service cannot be
    reached, refuses, or answers without an order id and a payment URL, it is
    saved as failed with the reason and ``PaymentError`` is raised.
    """
    amount = checked_amount(amount)
    _require_str("currency", currency, 16)
    _require_str("recipient_account", recipient_account, 255)
    if pay_mode not in MODES:
        raise ValueError(f"pay_mode must be 'split' or 'direct', not {pay_mode!r}")
    if return_url is not None:
        _require_str("return_url", return_url, 2048)
    if reference is not None:
        _require_str("reference", reference, 64)
    notify_url = get_config().notify_url
    if not notify_url:
        raise ImproperlyConfigured("ZENTOV_PAY['NOTIFY_URL'] is not set: the service needs it for its callbacks")

    fields = dict(amount=amount, currency=currency, recipient=recipient_account, mode=pay_mode,
                  return_url=return_url or "")
    if reference is not None:
        fields["reference"] = reference
    try:
        with transaction.atomic():
            payment = Payment.objects.create(**fields)
    except IntegrityError:
        if reference is not None and Payment.objects.filter(reference=reference).exists():
            raise ValueError(f"reference {reference!r} already names a payment") from None
        raise
    try:
        result = get_client().create_payment(float(amount), currency, recipient_account, notify_url,
                                              pay_mode=pay_mode, return_url=return_url)
        order_id, pay_url = result.order_id, result.pay_url
    except Exception as exc:  # urllib, http.client, the service's refusal, missing credentials ...
        detail = str(exc) if isinstance(exc, (RuntimeError, TimeoutError)) else f"{type(exc).__name__}: {exc}"
        raise _fail(payment, detail) from exc
    except BaseException as exc:  # an internal failure of the module, or an interrupt: never left pending
        _fail(payment, f"{type(exc).__name__}: {exc}")
        raise
    problem = _reply_problem(order_id, pay_url)
    if problem:
        raise _fail(payment, problem)
    payment.order_id, payment.pay_url = order_id, pay_url
    try:
        with transaction.atomic():
            payment.save(update_fields=["order_id", "pay_url", "updated_at"])
    except IntegrityError as exc:
        payment.order_id, payment.pay_url = None, ""
        raise _fail(payment, f"the service's order_id {order_id!r} already belongs to another payment") from exc
    return payment


# -- callbacks -----------------------------------------------------------------


class Received(NamedTuple):
    receipt: CallbackReceipt
    http_status: int


def _refused(receipt: CallbackReceipt, detail: str, http_status: int = 400) -> Received:
    receipt.outcome, receipt.detail = Outcome.REFUSED, detail
    receipt.save()
    log.warning("refused a callback (receipt %s): %s", receipt.pk, detail)
    return Received(receipt, http_status)


def _notify_id(text: str) -> str:
    try:
        payload = json.loads(text)
    except ValueError:
        return ""
    value = payload.get("notify_id") if isinstance(payload, dict) else None
    return value[:255] if isinstance(value, str) else ""


def receive_callback(body: bytes, signature: str) -> Received:
    """Verifies one callback on its raw body, keeps a receipt of it and applies it at most once.

    200 for an applied, repeated or late callback (the service stops sending it);
    400 for one that will never be right; 503 when the app has no credentials yet.
    """
    receipt = CallbackReceipt(body=bytes(body), signature=signature)
    try:
        text = receipt.body.decode("utf-8")  # strictly: the signature covers these exact bytes
    except UnicodeDecodeError as exc:
        return _refused(receipt, f"the body is not UTF-8: {exc}")
    try:
        client = get_client()
    except Exception as exc:
        return _refused(receipt, f"cannot verify callbacks: {exc}", 503)
    try:
        fields = client.verify_callback(text, signature)
    except RuntimeError as exc:
        return _refused(receipt, str(exc))

    receipt.verified = True
    order_id, state = fields.get("order_id", ""), fields.get("status", "")
    receipt.order_id, receipt.status, receipt.notify_id = order_id[:255], state[:64], _notify_id(text)
    if not order_id:
        return _refused(receipt, "the callback names no order_id (or not as a string)")
    if state not in CALLBACK_STATES:
        return _refused(receipt, f"unknown status {state!r}")
    amount = parse_amount(fields.get("amount", ""))
    if amount is None:
        return _refused(receipt, f"amount {fields.get('amount', '')!r} is not a decimal amount")
    settle_text = fields.get("settle_amount", "")
    settle_amount = parse_amount(settle_text) if settle_text else None
    if settle_text and settle_amount is None:
        return _refused(receipt, f"settle_amount {settle_text!r} is not a decimal amount")

    with transaction.atomic():
        # Written first: on SQLite this takes the write lock before anything is read,
        # so a second callback waits here instead of reading the old state.
        receipt.save()
        payment = Payment.objects.select_for_update().filter(order_id=order_id).first()
        if payment is None:
            return _refused(receipt, f"no payment has order_id {order_id!r}")
        receipt.payment = payment
        if amount != payment.amount:
            return _refused(receipt, f"amount {amount} differs from the payment's {payment.amount.normalize()}")
        outcome = _advance(payment, state, reason=fields.get("reason", ""), settle_amount=settle_amount)
        receipt.outcome = outcome
        receipt.detail = {
            Outcome.APPLIED: f"moved the payment to {state}",
            Outcome.DUPLICATE: f"the payment is already {state}",
            Outcome.STALE: f"the payment is already {payment.state}",
        }[outcome]
        receipt.save()
    log.info("callback %s for %s: %s", receipt.notify_id or receipt.pk, order_id, receipt.detail)
    return Received(receipt, 200)


# -- refreshing from query_order ------------------------------------------------


def _state_of(status) -> str | None:
    if status.refund_status == 1:
        return "refunded"
    if status.settle_status == 1:
        return "settled"
    return {0: "pending", 1: "paid", 2: "failed", 3: "closed"}.get(status.pay_status)


def refresh_payment(payment: Payment) -> bool:
    """Asks the service for the payment's state and moves it forward to that; True when it moved.

    Raises ``PaymentError`` (and changes nothing) when the service cannot be asked
    or its answer does not fit the payment. ``payment`` is reloaded afterwards.
    """
    if not payment.order_id:
        return False
    try:
        status = get_client().query_order(payment.order_id)
    except Exception as exc:
        detail = str(exc) if isinstance(exc, RuntimeError) else f"{type(exc).__name__}: {exc}"
        raise PaymentError(payment, f"query_order failed: {detail}") from exc
    state = _state_of(status)
    problem = ""
    if state is None:
        problem = f"unknown pay_status {status.pay_status}"
    elif status.order_id and status.order_id != payment.order_id:
        problem = f"the answer is about order {status.order_id!r}"
    amount = parse_amount(status.amount)
    if not problem and status.amount and amount != payment.amount:
        problem = f"the service's amount {status.amount!r} differs from the payment's {payment.amount.normalize()}"
    settle_amount = parse_amount(status.settle_amount) if status.settle_status == 1 else None
    if not problem and status.settle_status == 1 and settle_amount is None:
        problem = f"settle_amount {status.settle_amount!r} is not a decimal amount"
    if problem:
        raise PaymentError(payment, problem)
    codes = {name: getattr(status, name) for name in (
        "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status", "refund_status_text")}
    codes = {k: (v[:64] if isinstance(v, str) else v) for k, v in codes.items()}
    with transaction.atomic():
        locked = Payment.objects.select_for_update().get(pk=payment.pk)
        outcome = _advance(locked, state, reason=status.fail_reason, settle_amount=settle_amount, codes=codes)
    payment.refresh_from_db()
    return outcome == Outcome.APPLIED


# -- async views ---------------------------------------------------------------

astart_payment = sync_to_async(start_payment, thread_sensitive=True)
astart_payment.__doc__ = "``await astart_payment(...)``: start_payment for async views, on Django's sync thread."
arefresh_payment = sync_to_async(refresh_payment, thread_sensitive=True)
arefresh_payment.__doc__ = "``await arefresh_payment(payment)``: refresh_payment for async views."
