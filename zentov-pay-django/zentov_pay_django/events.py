"""The outbox of payment events: written with the change, delivered after commit, redelivered until handled.

``record`` writes events in the caller's transaction. After it commits they are
delivered: in the same process, or, where the project has configured Django's
tasks framework, by a task (see ``tasks``). ``deliver`` sends each event's
signal inside a transaction that also marks it delivered, so a receiver's own
database writes and the mark commit together; a receiver that raises rolls back
its writes, the error is kept on the event, and it goes again with
``redeliver`` (run by ``zentov_pay_sync`` and ``zentov_pay_deliver``). The
events of one payment go in the order they were written: a later one waits
while an earlier one is undelivered.
"""

from __future__ import annotations

import functools
import logging
from collections.abc import Iterable
from typing import NamedTuple

from django.db import transaction
from django.db.models import F
from django.utils import timezone

from . import states
from .models import Payment, PaymentEvent
from .signals import BY_KIND

log = logging.getLogger("zentov_pay_django")


def record(payment_id: int, kinds: Iterable[tuple[str, str]], skipped: tuple[str, ...] = ()) -> None:
    """Writes one event per (kind, detail) in the current transaction and delivers them once it commits.

    An event nobody listens to in this process is written as delivered, unless
    a task delivers events (the worker's receivers are not this process's).
    """
    from .tasks import enabled as tasks_enabled

    by_task = tasks_enabled()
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
        from .tasks import deliver_events

        deliver_events.enqueue(event_ids)
    else:
        deliver(event_ids)


def deliver(event_ids: Iterable[int]) -> tuple[int, int]:
    """Delivers the undelivered ones of these events; returns (delivered, still undelivered).

    After an event is delivered, the later undelivered events of its payment
    follow: one may have waited for it while it was being delivered elsewhere.
    """
    queue = sorted(set(event_ids))
    seen = set(queue)
    delivered = failed = 0
    while queue:
        event_id = queue.pop(0)
        payment_id = _deliver_one(event_id)
        if payment_id is None:
            failed += 1
            continue
        delivered += 1
        if payment_id:
            later = PaymentEvent.objects.filter(payment_id=payment_id, delivered_at__isnull=True, pk__gt=event_id)
            for pk in later.values_list("pk", flat=True):
                if pk not in seen:
                    seen.add(pk)
                    queue.append(pk)
            queue.sort()
    return delivered, failed


class Redelivery(NamedTuple):
    delivered: int
    undelivered: int
    queued: int  # handed to the tasks framework's worker


def redeliver() -> Redelivery:
    """Delivers every undelivered event again, oldest first (or queues them for the task worker)."""
    from .tasks import enabled as tasks_enabled

    waiting = list(PaymentEvent.objects.filter(delivered_at__isnull=True).values_list("pk", flat=True))
    if waiting and tasks_enabled():
        dispatch(waiting, by_task=True)  # the worker's receivers are the ones that run
        return Redelivery(0, 0, len(waiting))
    return Redelivery(*deliver(waiting), 0)


def _deliver_one(event_id: int) -> int | None:
    """Delivers one event; its payment's id when done (0 when someone else did), None when it stays undelivered."""
    with transaction.atomic():
        # Claiming it locks the row: a second deliverer waits, then finds it delivered.
        if not PaymentEvent.objects.filter(pk=event_id, delivered_at__isnull=True).update(
                delivered_at=timezone.now(), attempts=F("attempts") + 1):
            return 0
        event = PaymentEvent.objects.get(pk=event_id)
        # Locked while its receivers run: the state they see stays true until they are done.
        event.payment = Payment.objects.select_for_update().get(pk=event.payment_id)
        if PaymentEvent.objects.filter(payment_id=event.payment_id, delivered_at__isnull=True,
                                       pk__lt=event_id).exists():
            PaymentEvent.objects.filter(pk=event_id).update(
                delivered_at=None, last_error="waiting for an earlier event of this payment")
            return None
        if states.superseded(event.kind, event.payment.state):
            PaymentEvent.objects.filter(pk=event_id).update(superseded=True)
            log.info("event %s (%s) not sent: the payment is %s now", event.event_id, event.kind,
                     event.payment.state)
            return event.payment_id
        try:
            with transaction.atomic():
                BY_KIND[event.kind].send(sender=Payment, payment=event.payment, event=event)
        except Exception as exc:
            PaymentEvent.objects.filter(pk=event_id).update(delivered_at=None,
                                                            last_error=f"{type(exc).__name__}: {exc}")
            log.exception("a receiver of event %s (%s of payment %s) raised; it will be delivered again",
                          event.event_id, event.kind, event.payment_id)
            return None
        if event.last_error:
            PaymentEvent.objects.filter(pk=event_id).update(last_error="")
    return event.payment_id
