"""Refreshing from ``query_order``: an unsigned answer moves a payment only when it names this payment exactly.

How often the service is asked: a public page (the return page, the status
endpoint) asks about a pending payment at most once per ``REFRESH_INTERVAL``,
and never while the same process is asking already; ``refresh_payment`` (the
admin action, sync) always asks. Every ask stamps ``Payment.refreshed_at``
first, so sync takes the longest-unasked payments first and stops within its
budget. A payment that never got an order id (its ``start_payment`` was
stopped while it waited) cannot be asked: sync fails it once no
``start_payment`` can still be running (``never_opened_after``).
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Iterable
from datetime import timedelta
from typing import Any, NamedTuple

from django.db import DatabaseError, transaction
from django.db.models import Q
from django.utils import timezone

from . import changes, states, transport
from .amounts import amount_text, parse_amount
from .conf import get_config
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


def _ask(payment: Payment) -> bool:
    """``query_order`` for a payment with an order id, applied under its lock; True when it moved."""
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
        outcome, detail = changes.apply(locked, state, reason=status.fail_reason, settle_amount=settle_amount,
                                        codes=codes)
    if outcome == Outcome.STALE:
        log.info("payment %s: the service still reports %s (%s)", payment.pk, state, detail)
    payment.refresh_from_db()
    return outcome == Outcome.APPLIED


def refresh_payment(payment: Payment) -> bool:
    """Asks the service for the payment's state and moves it forward to that; True when it moved.

    Raises ``PaymentError`` (and changes nothing) when the service cannot be asked
    or its answer does not name this payment's order id and exact amount with
    known status codes. ``payment`` is reloaded afterwards. A payment without
    an order id cannot be asked: False.
    """
    if not payment.order_id:
        return False
    Payment.objects.filter(pk=payment.pk).update(refreshed_at=timezone.now())  # updated_at stays
    return _ask(payment)


_asking: set[int] = set()  # the payments this process is asking about for a public page right now
_asking_lock = threading.Lock()


def refresh_when_due(payment: Payment) -> bool:
    """``refresh_payment`` for public pages: a pending payment, at most once per ``REFRESH_INTERVAL``.

    Whoever comes while the payment is being asked about, or within the
    interval after, gets it as stored at once: in this process by a set of the
    payments being asked about, across processes by ``refreshed_at``, claimed
    with one conditional UPDATE before the call. True when this call asked.
    Raises as ``refresh_payment`` does.
    """
    with _asking_lock:
        if payment.pk in _asking:
            return False
        _asking.add(payment.pk)
    try:
        now = timezone.now()
        due = Q(refreshed_at__isnull=True) | Q(refreshed_at__lte=now - timedelta(seconds=get_config().refresh_interval))
        claimed = Payment.objects.filter(due, pk=payment.pk, state=states.INITIAL, order_id__isnull=False).update(
            refreshed_at=now)
        if not claimed:
            return False
        _ask(payment)
        return True
    finally:
        with _asking_lock:
            _asking.discard(payment.pk)


class Tally(NamedTuple):
    moved: int
    unchanged: int
    failed: int
    left: int  # not asked: the time ran out


def refresh_each(payments: Iterable[Payment], report: Callable[[Payment, str], object],
                 moved_on: Callable[[Payment], object] | None = None, *, until: float | None = None) -> Tally:
    """Refreshes each payment, reporting a failure of one through ``report(payment, message)`` and going on.

    ``moved_on(payment)``, when given, hears of each payment that moved. With
    ``until`` (a ``time.monotonic()`` value) no refresh starts after it; the
    payments not asked are counted as left.
    """
    moved = unchanged = failed = left = 0
    for payment in payments:
        if until is not None and time.monotonic() >= until:
            left += 1
            continue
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
    return Tally(moved, unchanged, failed, left)


def never_opened_after() -> float:
    """Seconds after which a pending payment without an order id can no longer be in ``start_payment``.

    ``start_payment`` makes one call to the service, which ``transport`` ends
    after ``TIMEOUT`` in all; twice that and a minute more leaves a margin for
    the database work around it and for clocks that differ between servers.
    A ``start_payment`` that answers later all the same (its process was paused)
    finds its payment failed, keeps the order id on it and raises.
    """
    return 2 * transport.call_limit() + 60.0


NEVER_OPENED = ("never opened: start_payment stopped before the service gave an order id (its process was"
                " stopped while it waited?), and the service can be asked about a payment only by its order id;"
                " if the service opened it after all, its callbacks are kept as unmatched receipts")


def fail_never_opened(older_than: float | None = None) -> list[Payment]:
    """Fails each pending payment without an order id created more than ``older_than`` seconds ago.

    ``older_than`` is ``never_opened_after()`` unless given. Each moves under
    its lock, with a ``failed`` event (its ``start_payment`` never returned, so
    the shop hears of it only so). Returns the payments failed.
    """
    cutoff = timezone.now() - timedelta(seconds=never_opened_after() if older_than is None else older_than)
    stale = dict(state=states.INITIAL, order_id__isnull=True, created_at__lte=cutoff)
    failed = []
    for pk in Payment.objects.filter(**stale).order_by("created_at", "pk").values_list("pk", flat=True):
        with transaction.atomic():
            locked = changes.lock(pk=pk, **stale)
            if locked is None:
                continue  # opened or failed meanwhile
            changes.apply(locked, "failed", reason=NEVER_OPENED, codes={})
        payment = Payment.objects.get(pk=pk)
        log.warning("payment %s (%s) failed: %s", pk, payment.reference, NEVER_OPENED)
        failed.append(payment)
    return failed
