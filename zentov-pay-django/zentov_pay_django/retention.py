"""Retention: how long receipts and delivered events are kept.

A kept callback (a receipt ``unmatched``: verified, for an order no payment
names yet) is evidence that is still to be applied, so age alone never removes
it: ``prune`` spares it, and ``prune_unmatched`` drops it only once it has
waited ``UNMATCHED_DAYS`` (and at least as long as other receipts are kept),
and only while no payment names its order. Such a callback is then an orphan's:
the service opened that order for a ``start_payment`` that never stored the
order id (timed out, or the worker died), and no payment will ever claim it.
"""

from __future__ import annotations

import logging
from collections import Counter
from datetime import datetime, timedelta

from django.db import transaction
from django.db.models import Count, Exists, OuterRef
from django.utils import timezone

from .conf import get_config
from .models import CallbackReceipt, Payment, PaymentEvent

MAX_DAYS = 36500  # a hundred years: nothing the app stored is older, so a longer time keeps everything too
Outcome = CallbackReceipt.Outcome
MONEY = ("paid", "settled", "refunded")
log = logging.getLogger("zentov_pay_django")


def _before(days: int) -> datetime:
    if isinstance(days, bool) or not isinstance(days, int) or days < 1:
        raise ValueError(f"days must be a whole number, at least 1, not {days!r}")
    return timezone.now() - timedelta(days=min(days, MAX_DAYS))  # beyond it, the calendar overflows


def prune(days: int) -> tuple[int, int]:
    """Deletes receipts and delivered events older than ``days`` days; returns how many of each.

    Kept callbacks (``unmatched``) stay, whatever their age: see ``prune_unmatched``.
    """
    before = _before(days)
    receipts, _ = CallbackReceipt.objects.filter(received_at__lt=before).exclude(
        outcome=Outcome.UNMATCHED).delete()
    events, _ = PaymentEvent.objects.filter(created_at__lt=before, delivered_at__isnull=False).delete()
    return receipts, events


def unmatched_days(days: int | None = None) -> int:
    """How old a kept callback gets before it is dropped: ``UNMATCHED_DAYS``, ``days`` or ``RETENTION_DAYS``,
    whichever is longest."""
    config = get_config()
    return max(config.unmatched_days, days or 0, config.retention_days or 0)


def prune_unmatched(days: int | None = None) -> tuple[int, Counter[str]]:
    """Drops kept callbacks older than ``unmatched_days(days)`` whose order no payment names.

    Returns how many it dropped and how many of those reported each status, so a
    caller can say so loudly when one of them reported money (``paid``).
    """
    named = Payment.objects.filter(order_id=OuterRef("order_id"))
    old = CallbackReceipt.objects.filter(outcome=Outcome.UNMATCHED,
                                         received_at__lt=_before(unmatched_days(days))).exclude(Exists(named))
    with transaction.atomic():
        statuses = Counter({row["status"]: row["n"]
                            for row in old.order_by().values("status").annotate(n=Count("id"))})
        dropped = old.delete()[0] if statuses else 0  # nothing to drop: no write, no write lock taken
    money = {status: n for status, n in statuses.items() if status in MONEY}
    if money:  # money the service says moved, for an order no payment ever named: a person looks
        log.warning("dropped kept callbacks reporting money for orders no payment names, older than %s days: %s",
                    unmatched_days(days), ", ".join(f"{status} {n}" for status, n in sorted(money.items())))
    return dropped, statuses


def kept_unmatched(days: int) -> int:
    """How many kept callbacks older than ``days`` days are still waiting (``prune`` spared them)."""
    return CallbackReceipt.objects.filter(outcome=Outcome.UNMATCHED, received_at__lt=_before(days)).count()
