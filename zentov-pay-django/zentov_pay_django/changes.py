"""Every change of a payment's state, in one place: taken under a lock, forward only, once, with its events.

A callback and a refresh both lock the payment's row before reading it (on
SQLite, by taking the database's write lock first, as ``select_for_update``
does nothing there), decide with ``states.decide`` and write, in the same
transaction, only the fields that change and one event per state announced.
A report that contradicts what is known is an anomaly once: the payment keeps
what each contradicting report said (``Payment.contradictions``), and the same
report again, by callback or refresh, is logged at INFO and writes nothing.
"""

from __future__ import annotations

import logging
from decimal import Decimal

from django.utils import timezone

from . import events, states
from .amounts import amount_text
from .locking import Locked, lock  # noqa: F401  (changes.lock: how callers take the lock before apply)
from .models import CallbackReceipt, Payment
from .stored import text

log = logging.getLogger("zentov_pay_django")
Outcome = CallbackReceipt.Outcome


def apply(payment: Locked, incoming: str, *, amount: Decimal | None = None, currency: str = "", reason: str = "",
          settle_amount: Decimal | None = None, codes: dict | None = None) -> tuple[str, str]:
    """Applies a verified report of ``incoming`` to a locked payment; returns the outcome and what it did.

    A report whose amount or currency differs, or that contradicts the payment's
    state (paid after closed), changes nothing and writes an anomaly event, the
    first time the payment hears it. ``codes`` are the service's status codes
    and texts (a refresh); only those that differ from the stored ones are
    written. ``codes={}`` writes none, not even the state's own.
    """
    if amount is not None and amount != payment.amount:
        problem = f"amount {amount_text(amount)} differs from the payment's {amount_text(payment.amount)}"
    elif currency and currency != payment.currency:
        problem = f"currency {currency!r} differs from the payment's {payment.currency!r}"
    else:
        problem = ""
    decision = states.decide(payment.state, incoming) if not problem else states.Decision(Outcome.ANOMALY)
    if decision.outcome == Outcome.ANOMALY:
        said = text(incoming + (f": {problem}" if problem else ""), 500)  # the same, whoever reports it
        detail = text(f"{incoming} reported for a {payment.state} payment" + (f": {problem}" if problem else ""))
        if said in payment.contradictions:
            log.info("anomaly on payment %s reported again, recorded before: %s", payment.pk, detail)
            return Outcome.ANOMALY, f"{detail} (reported again; recorded as an anomaly before)"
        Payment.objects.filter(pk=payment.pk).update(contradictions=[*payment.contradictions, said])
        events.record(payment.pk, [(states.ANOMALY, detail)])
        log.warning("anomaly on payment %s: %s", payment.pk, detail)
        return Outcome.ANOMALY, detail
    if decision.outcome == Outcome.DUPLICATE:
        # A refresh keeps the service's own wording of the codes; nothing is written when it is the same.
        differing = {name: value for name, value in (codes or {}).items() if getattr(payment, name) != value}
        if differing:
            Payment.objects.filter(pk=payment.pk).update(**differing, updated_at=timezone.now())
        return Outcome.DUPLICATE, f"the payment is already {incoming}"
    if decision.outcome == Outcome.STALE:
        return Outcome.STALE, f"the payment is already {payment.state}"

    info = states.BY_NAME[incoming]
    changed = {"state": incoming, "updated_at": timezone.now(), **(info.codes if codes is None else codes)}
    if info.branch == "ok" and payment.paid_at is None:
        changed["paid_at"] = changed["updated_at"]
    if info.final:
        changed["reason"] = text(reason)
    # A refund before settling carries settle_amount 0: nothing was settled.
    if settle_amount is not None and (incoming == "settled" or (incoming == "refunded" and settle_amount > 0)):
        changed["settle_amount"] = settle_amount
    Payment.objects.filter(pk=payment.pk).update(**changed)
    events.record(payment.pk, [(name, "") for name in decision.passed], skipped=decision.skipped)
    return Outcome.APPLIED, f"moved the payment to {incoming}" + (
        f" (over {', '.join(decision.skipped)}, not announced)" if decision.skipped else "")
