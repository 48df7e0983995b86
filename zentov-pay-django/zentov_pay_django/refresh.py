"""Refreshing from ``query_order``: an unsigned answer moves a payment only when it names this payment exactly."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable
from typing import Any

from django.db import DatabaseError, transaction

from . import changes, states, transport
from .amounts import amount_text, parse_amount
from .errors import PaymentError
from .models import CallbackReceipt, Payment
from .stored import text

log = logging.getLogger("zentov_pay_django")
Outcome = CallbackReceipt.Outcome
_CODE_FIELDS = ("pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
                "refund_status_text")


def _answer_problem(status: Any, payment: Payment) -> str:
    """Why a ``query_order`` answer may not move ``payment``; "" when it may."""
    if status.order_id != payment.order_id:
        return f"the answer names order {status.order_id!r}, not {payment.order_id!r}"
    amount = parse_amount(status.amount)
    if amount is None:
        return f"the answer's amount {status.amount!r} is not a decimal amount"
    if amount != payment.amount:
        return f"the service's amount {status.amount!r} differs from the payment's {amount_text(payment.amount)}"
    if states.state_of_codes(status.pay_status, status.settle_status, status.refund_status) is None:
        return (f"unknown status codes: pay_status {status.pay_status}, settle_status {status.settle_status},"
                f" refund_status {status.refund_status}")
    if status.settle_status == 1 and parse_amount(status.settle_amount) is None:
        return f"settle_amount {status.settle_amount!r} is not a decimal amount"
    return ""


def refresh_payment(payment: Payment) -> bool:
    """Asks the service for the payment's state and moves it forward to that; True when it moved.

    Raises ``PaymentError`` (and changes nothing) when the service cannot be asked
    or its answer does not name this payment's order id and exact amount with
    known status codes. ``payment`` is reloaded afterwards.
    """
    if not payment.order_id:
        return False
    try:
        status = transport.call("query_order", payment.order_id)
    except Exception as exc:
        detail = (str(exc) if isinstance(exc, (RuntimeError, transport.ServiceUnreachable))
                  else f"{type(exc).__name__}: {exc}")
        raise PaymentError(payment, f"query_order failed: {detail}") from exc
    problem = _answer_problem(status, payment)
    if problem:
        log.warning("refused the service's answer about payment %s: %s", payment.pk, problem)
        raise PaymentError(payment, f"refused the service's answer: {problem}")
    state = states.state_of_codes(status.pay_status, status.settle_status, status.refund_status)
    settle_amount = parse_amount(status.settle_amount) if status.settle_status == 1 else None
    codes = {name: getattr(status, name) for name in _CODE_FIELDS}
    codes = {name: (text(value, 64) if isinstance(value, str) else value) for name, value in codes.items()}
    with transaction.atomic():
        locked = changes.lock(pk=payment.pk)
        outcome, _ = changes.apply(locked, state, reason=text(status.fail_reason), settle_amount=settle_amount,
                                   codes=codes)
    payment.refresh_from_db()
    return outcome == Outcome.APPLIED


def refresh_each(payments: Iterable[Payment], report: Callable[[Payment, str], object],
                 moved_on: Callable[[Payment], object] | None = None) -> tuple[int, int, int]:
    """Refreshes each payment, reporting a failure of one through ``report(payment, message)`` and going on.

    ``moved_on(payment)``, when given, hears of each payment that moved.

    Returns (moved, unchanged, failed).
    """
    moved = unchanged = failed = 0
    for payment in payments:
        try:
            if refresh_payment(payment):
                moved += 1
                if moved_on:
                    moved_on(payment)
            else:
                unchanged += 1
        except PaymentError as exc:
            failed += 1
            report(payment, exc.reason)
        except DatabaseError as exc:
            failed += 1
            log.warning("payment %s could not be refreshed: %s: %s", payment.pk, type(exc).__name__, exc)
            report(payment, f"database error: {type(exc).__name__}: {exc}")
    return moved, unchanged, failed
