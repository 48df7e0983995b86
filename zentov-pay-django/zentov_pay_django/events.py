"""The outbox of payment events: written with the change, delivered after commit, redelivered until handled.

``record`` writes events in the caller's transaction. After it commits they are
delivered: in the same process, or, where the project has configured Django's
tasks framework, by a task (see ``tasks``); ``delivery`` runs the receivers.
An event whose receiver raised goes again with ``redeliver`` (run by
``zentov_pay_sync`` and ``zentov_pay_deliver``).
"""

from __future__ import annotations

import functools
from collections.abc import Iterable
from typing import NamedTuple

from django.db import transaction
from django.utils import timezone

from . import states, tasks
from .delivery import deliver
from .models import Payment, PaymentEvent
from .signals import BY_KIND


def record(payment_id: int, kinds: Iterable[tuple[str, str]], skipped: tuple[str, ...] = ()) -> None:
    """Writes one event per (kind, detail) in the current transaction and delivers them once it commits.

    An event nobody listens to in this process is written as delivered, unless
    a task delivers events (the worker's receivers are not this process's).
    """
    by_task = tasks.enabled()
    now = timezone.now()
    rows = [PaymentEvent(payment_id=payment_id, kind=kind, detail=detail, created_at=now,
                         skipped=",".join(skipped) if kind in states.BY_NAME else "",
                         delivered_at=None if by_task or BY_KIND[kind].has_listeners(Payment) else now)
            for kind, detail in kinds]
    PaymentEvent.objects.bulk_create(rows)
    waiting = [row.pk for row in rows if row.delivered_at is None]
    if waiting:
        transaction.on_commit(functools.partial(dispatch, waiting, by_task), robust=True)


def dispatch(event_ids: list[int], by_task: bool = False) -> None:
    if by_task:
        tasks.deliver_events.enqueue(event_ids)
    else:
        deliver(event_ids)


class Redelivery(NamedTuple):
    delivered: int
    undelivered: int
    queued: int  # handed to the tasks framework's worker


def redeliver() -> Redelivery:
    """Delivers every undelivered event again, oldest first (or queues them for the task worker)."""
    waiting = list(PaymentEvent.objects.filter(delivered_at__isnull=True).values_list("pk", flat=True))
    if waiting and tasks.enabled():
        dispatch(waiting, by_task=True)  # the worker's receivers are the ones that run
        return Redelivery(0, 0, len(waiting))
    return Redelivery(*deliver(waiting), 0)
