"""Every change of a payment's state, in one place: taken under a lock, forward only, once, with its events.

A callback and a refresh both lock the payment's row before reading it (on
SQLite, by taking the database's write lock first, as ``select_for_update``
does nothing there), decide with ``states.decide`` and write, in the same
transaction, only the fields that change and one event per state announced.
"""

from __future__ import annotations

import logging
from decimal import Decimal
from typing import NamedTuple

from django.db import connection
from django.utils import timezone

from . import events, states
from .amounts import amount_text
from .models import CallbackReceipt, Payment

log = logging.getLogger("zentov_pay_django")
Outcome = CallbackReceipt.Outcome


class Locked(NamedTuple):
    """What the decision needs of a locked payment, and no more."""
    pk: int
    state: str
    amount: Decimal
    currency: str
    paid_at: object


_LOCK_SQLITE = f'UPDATE "{Payment._meta.db_table}" SET id = id WHERE 0'


def lock(**lookup) -> Locked | None:
    """Locks the payment ``lookup`` names until the transaction ends and reads it; None when there is none."""
    if connection.vendor == "sqlite" and getattr(connection, "transaction_mode", None) not in ("IMMEDIATE", "EXCLUSIVE"):
        # A write takes SQLite's write lock for the rest of the transaction; reading first
        # and writing later would fail with "database is locked" when another writer came between.
        with connection.cursor() as cursor:
            cursor.execute(_LOCK_SQLITE)
    rows = Payment.objects.select_for_update().filter(**lookup).order_by().values_list(*Locked._fields)
    for row in rows:
        return Locked(*row)
    return None


def apply(payment: Locked, incoming: str, *, amount: Decimal | None = None, currency: str = "", reason: str = "",
          settle_amount: Decimal | None = None, codes: dict | None = None) -> tuple[str, str]:
    """Applies a verified report of ``incoming`` to a locked payment; returns the outcome and what it did.

    A report whose amount or currency differs, or that contradicts the payment's
    state (paid after closed), changes nothing and writes an anomaly event.
    """
    if amount is not None and amount != payment.amount:
        problem = f"amount {amount_text(amount)} differs from the payment's {amount_text(payment.amount)}"
    elif currency and currency != payment.currency:
        problem = f"currency {currency!r} differs from the payment's {payment.currency!r}"
    else:
        problem = ""
    decision = states.decide(payment.state, incoming) if not problem else states.Decision(Outcome.ANOMALY)
    if decision.outcome == Outcome.ANOMALY:
        detail = f"{incoming} reported for a {payment.state} payment" + (f": {problem}" if problem else "")
        events.record(payment.pk, [(states.ANOMALY, detail)])
        log.warning("anomaly on payment %s: %s", payment.pk, detail)
        return Outcome.ANOMALY, detail
    if decision.outcome == Outcome.DUPLICATE:
        if codes:  # a refresh keeps the service's own wording of the codes
            Payment.objects.filter(pk=payment.pk).update(**codes, updated_at=timezone.now())
        return Outcome.DUPLICATE, f"the payment is already {incoming}"
    if decision.outcome == Outcome.STALE:
        return Outcome.STALE, f"the payment is already {payment.state}"

    info = states.BY_NAME[incoming]
    changed = {"state": incoming, "updated_at": timezone.now(), **(codes or info.codes)}
    if info.branch == "ok" and payment.paid_at is None:
        changed["paid_at"] = changed["updated_at"]
    if info.final:
        changed["reason"] = reason
    # A refund before settling carries settle_amount 0: nothing was settled.
    if settle_amount is not None and (incoming == "settled" or (incoming == "refunded" and settle_amount > 0)):
        changed["settle_amount"] = settle_amount
    Payment.objects.filter(pk=payment.pk).update(**changed)
    events.record(payment.pk, [(name, "") for name in decision.passed], skipped=decision.skipped)
    return Outcome.APPLIED, f"moved the payment to {incoming}" + (
        f" (over {', '.join(decision.skipped)}, not announced)" if decision.skipped else "")
