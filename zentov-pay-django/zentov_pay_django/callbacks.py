"""Callbacks: every request to the notify view leaves a receipt; only a verified one that fits moves money.

What the service is answered:
- 200 when the callback was applied, repeated, late, or an anomaly (kept, logged,
  signalled: sending it again would change nothing);
- 503 when it verified but names an order not known yet (usually a race with
  ``start_payment``'s own commit): the receipt is kept as ``unmatched``, applied
  when the payment appears, and the service's retry is applied on arrival;
- 503 when the app has no credentials to verify with; 400 for one that will
  never be right; 413 for a body larger than Django accepts.

Anyone can post here, so the text of an answer says public facts only (``OK``,
``BAD_SIGNATURE``, ...); why, in full, goes to the receipt's ``detail`` and the
log. Every text stored from a request goes through ``stored.text``.
"""

from __future__ import annotations

import hashlib
import json
import logging
from decimal import Decimal
from typing import NamedTuple

from django.db import transaction

from . import changes, states
from .amounts import parse_amount
from .client import get_client
from .models import CallbackReceipt
from .stored import DETAIL_LIMIT, text

log = logging.getLogger("zentov_pay_django")
Outcome = CallbackReceipt.Outcome
SIGNATURE_LIMIT = 1024  # characters kept of the signature header; a real one has 64

# What anyone who posts is answered: public facts only. Why, in full, goes to the receipt's detail and the log.
OK = "ok"
NOT_UTF8 = "refused: the body is not UTF-8"
BAD_SIGNATURE = "refused: the signature does not verify"
NOT_JSON = "refused: the body is not JSON"
UNFIT = "refused: the callback has no usable order_id, status or amount"
UNKNOWN_ORDER = "the order is not known yet: send it again later"
CANNOT_VERIFY = "cannot verify callbacks now: send it again later"
TOO_LARGE = "refused: the body is too large"


class Received(NamedTuple):
    receipt: CallbackReceipt
    http_status: int
    answer: str  # the text the sender is answered, public facts only


class Report(NamedTuple):
    """A verified callback's fields, checked."""
    order_id: str
    state: str
    amount: Decimal
    currency: str
    reason: str
    settle_amount: Decimal | None


def _payload(body_text: str) -> dict:
    """The top-level JSON object ``body_text`` holds, or ``{}``; never raises, whatever the text.

    Numbers are left as text (no huge integers are converted); a nesting deeper
    than Python's recursion allows is no object.
    """
    try:
        payload = json.loads(body_text, parse_int=str, parse_float=str, parse_constant=lambda name: None)
    except (ValueError, RecursionError):
        return {}
    return payload if isinstance(payload, dict) else {}


def _member(payload: dict, name: str) -> str:
    value = payload.get(name)
    return value if isinstance(value, str) else ""


def _claims(receipt: CallbackReceipt, body_text: str) -> None:
    """Copies what an unverified body claims to the receipt, for searching; nothing acts on it."""
    payload = _payload(body_text)
    receipt.order_id = text(_member(payload, "order_id"), 255)
    receipt.status = text(_member(payload, "status"), 64)
    receipt.notify_id = text(_member(payload, "notify_id"), 255)


def _refused(receipt: CallbackReceipt, detail: str, answer: str, http_status: int = 400) -> Received:
    receipt.outcome, receipt.detail = Outcome.REFUSED, text(detail, DETAIL_LIMIT)
    if not receipt.verified and len(receipt.body) > CallbackReceipt.BODY_LIMIT:
        receipt.body = receipt.body[:CallbackReceipt.BODY_LIMIT]
    receipt.save()
    log.warning("refused a callback (receipt %s, answered %s): %s", receipt.pk, http_status, receipt.detail)
    return Received(receipt, http_status, answer)


def _quoted(value: str) -> str:
    """A value from the callback as a detail quotes it: storable, bounded."""
    return repr(text(value, 80))


def _checked(fields: dict, payload: dict) -> Report | str:
    """The report a verified callback makes, or why it is refused."""
    order_id, state = fields.get("order_id", ""), fields.get("status", "")
    if not order_id:
        return "the callback names no order_id (or not as a string)"
    if len(order_id) > 64 or text(order_id) != order_id:
        return f"order_id {_quoted(order_id)} is no order id of the service"
    if state not in states.REACHABLE:
        return f"unknown status {_quoted(state)}"
    amount = parse_amount(fields.get("amount", ""))
    if amount is None:
        return f"amount {_quoted(fields.get('amount', ''))} is not a decimal amount"
    settle_text = fields.get("settle_amount", "")
    settle_amount = parse_amount(settle_text) if settle_text else None
    if settle_text and settle_amount is None:
        return f"settle_amount {_quoted(settle_text)} is not a decimal amount"
    return Report(order_id, state, amount, _currency(payload), text(fields.get("reason", ""), DETAIL_LIMIT),
                  settle_amount)


def _currency(payload: dict) -> str:
    """The currency a verified body names, "" when it has no such member.

    A member that is no text, or empty text, is written as JSON (``null``, ``""``):
    it then differs from the payment's currency, an anomaly, instead of passing
    for absent. Cut at 64, it still differs from any payment's (16 at most).
    """
    if "currency" not in payload:
        return ""
    value = payload["currency"]
    return text(value if isinstance(value, str) and value else json.dumps(value), 64)


def _apply(receipt: CallbackReceipt, report: Report, payment: changes.Locked) -> None:
    receipt.payment_id = payment.pk
    outcome, detail = changes.apply(
        payment, report.state, amount=report.amount, currency=report.currency, reason=report.reason,
        settle_amount=report.settle_amount)
    receipt.outcome, receipt.detail = outcome, text(detail, DETAIL_LIMIT)


def receive_callback(body: bytes, signature: str) -> Received:
    """Verifies one callback on its raw body, keeps a receipt of it and applies it at most once.

    Never raises for what a sender can put in ``body`` or ``signature``.
    """
    body = bytes(body)
    receipt = CallbackReceipt(body=body, signature=text(signature, SIGNATURE_LIMIT), body_length=len(body),
                              body_sha256=hashlib.sha256(body).hexdigest())
    try:
        body_text = body.decode("utf-8")  # strictly: the signature covers these exact bytes
    except UnicodeDecodeError as exc:
        return _refused(receipt, f"the body is not UTF-8: {exc}", NOT_UTF8)
    try:
        client = get_client()
    except Exception as exc:
        _claims(receipt, body_text[:CallbackReceipt.BODY_LIMIT])
        return _refused(receipt, f"cannot verify callbacks: {exc}", CANNOT_VERIFY, 503)
    try:
        fields = client.verify_callback(body_text, signature)
    except (RuntimeError, UnicodeEncodeError) as exc:  # the signature (or one no UTF-8 holds), or (signed) no JSON
        if len(body) <= CallbackReceipt.BODY_LIMIT:
            _claims(receipt, body_text)
        signed_no_json = isinstance(exc, RuntimeError) and str(exc).startswith("Invalid JSON body")
        return _refused(receipt, str(exc), NOT_JSON if signed_no_json else BAD_SIGNATURE)
    except Exception as exc:  # not the sender's doing: the service retries
        if len(body) <= CallbackReceipt.BODY_LIMIT:
            _claims(receipt, body_text)
        log.exception("verify_callback failed (receipt follows)")
        return _refused(receipt, f"cannot verify callbacks: {type(exc).__name__}: {exc}", CANNOT_VERIFY, 503)

    receipt.verified = True
    # The body is parsed a second time, by Python's json, for the two members verify_callback does not return
    # (it returns status, order_id, amount, settle_amount, reason and expired only): currency, which must be the
    # payment's, and notify_id, kept for searching. Both parse the same verified text and agree on it: both take
    # the last of repeated members, and any body the module accepts (nesting of 512 at most) json reads too.
    payload = _payload(body_text)
    receipt.order_id = text(fields.get("order_id", ""), 255)
    receipt.status = text(fields.get("status", ""), 64)
    receipt.notify_id = text(_member(payload, "notify_id"), 255)
    report = _checked(fields, payload)
    if isinstance(report, str):
        return _refused(receipt, report, UNFIT)
    with transaction.atomic():
        payment = changes.lock(order_id=report.order_id)
        applied = payment is not None
        if applied:
            _apply(receipt, report, payment)
        else:
            receipt.outcome = Outcome.UNMATCHED
            receipt.detail = f"no payment has order_id {report.order_id!r} yet: kept, applied when it appears"
        receipt.save()
    if not applied:
        log.warning("callback %s for an unknown order %s kept (receipt %s)", receipt.notify_id, report.order_id,
                    receipt.pk)
        return Received(receipt, 503, UNKNOWN_ORDER)
    log.info("callback %s for %s: %s", receipt.notify_id or receipt.pk, report.order_id, receipt.detail)
    return Received(receipt, 200, OK)


def refuse_oversized(head: bytes, length: int, sha256: str, signature: str) -> Received:
    """The receipt of a body too large to take: its first bytes, its length and its SHA-256."""
    receipt = CallbackReceipt(body=head, signature=text(signature, SIGNATURE_LIMIT), body_length=length,
                              body_sha256=sha256)
    return _refused(receipt, f"the body is {length} bytes, more than this site accepts", TOO_LARGE, 413)


def apply_unmatched(order_id: str | None = None) -> int:
    """Applies the kept receipts of verified callbacks whose payment now exists; returns how many."""
    waiting = CallbackReceipt.objects.filter(outcome=Outcome.UNMATCHED).order_by("id")
    if order_id is not None:
        waiting = waiting.filter(order_id=order_id)
    done = 0
    for pk, claimed in waiting.values_list("pk", "order_id"):
        with transaction.atomic():
            payment = changes.lock(order_id=claimed)
            receipt = CallbackReceipt.objects.select_for_update().filter(pk=pk, outcome=Outcome.UNMATCHED).first()
            if payment is None or receipt is None:
                continue
            body_text = bytes(receipt.body).decode("utf-8")
            try:
                fields = get_client().verify_callback(body_text, receipt.signature)  # checked again, as received
            except RuntimeError as exc:  # the keys changed since: it stays kept, for a person to look at
                log.warning("kept callback (receipt %s) no longer verifies: %s", pk, exc)
                continue
            report = _checked(fields, _payload(body_text))
            if isinstance(report, str) or report.order_id != claimed:
                continue
            _apply(receipt, report, payment)
            receipt.save(update_fields=["payment", "outcome", "detail"])
            done += 1
    return done
