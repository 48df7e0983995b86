"""The outbox of payment events: written with the change, delivered after commit, redelivered until handled.

``record`` writes events in the caller's transaction. After it commits they are
delivered: in the same process, or, where the project has configured Django's
tasks framework, by a task (see ``tasks``); ``delivery`` runs the receivers.
An event whose receiver raised, or whose deliverer died (its lease ran out),
goes again with ``redeliver``, run by ``zentov_pay_sync`` and
``zentov_pay_deliver`` from cron in every configuration.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable
from typing import NamedTuple

from django.db import router, transaction
from django.db.models import Q, QuerySet
from django.utils import timezone

from . import states, tasks
from .delivery import Clock, deliver, lease, overdue, reopen, takeable
from .locking import caller_holds_transaction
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
    undelivered: int  # events that need a person: see delivery.overdue
    queued: int  # handed to the tasks framework's worker


def redeliver(clock: Clock = timezone.now) -> Redelivery:
    """Delivers every undelivered event nobody holds again, oldest first (or queues those that need it for the task
    worker).

    With ``TASKS`` set, an event is queued when nobody holds it and either a
    delivery of it was tried (it failed, or its deliverer died and its lease
    ran out) or it was written more than ``DELIVERY_LEASE`` ago (the task its
    commit queued was lost, or waits behind a backlog). One just written is
    left to the task its commit queued; later events of a payment follow the
    one before them in the task that delivers it.

    ``undelivered`` counts, after that, the events that need a person (what
    makes ``zentov_pay_sync`` and ``zentov_pay_deliver`` exit 1): a delivery of
    theirs failed (a worker's included: they have ``last_error``), they have
    waited longer than ``DELIVERY_LEASE`` since they were written (no worker
    running, a receiver that never returns), or an earlier event of their
    payment is such a one. An event whose lease is still running is left to
    its deliverer; once it has run out (the deliverer died), the event is taken over.
    """
    now = clock()
    takeable_now = PaymentEvent.objects.filter(takeable(now)).order_by("pk")
    if tasks.enabled():
        tried_or_late = Q(attempts__gt=0) | ~Q(last_error="") | Q(created_at__lte=now - lease())
        queue = list(takeable_now.filter(tried_or_late).values_list("pk", flat=True))
        if queue:
            dispatch(queue, by_task=True)  # the worker's receivers are the ones that run
        return Redelivery(0, overdue(clock()), len(queue))
    delivered, _ = deliver(list(takeable_now.values_list("pk", flat=True)), clock)
    return Redelivery(delivered, overdue(clock()), 0)


class SentAgain(NamedTuple):
    reopened: int  # delivered events made undelivered again
    held: int  # left alone: their payment's receivers run now
    delivered: int  # of the reopened, delivered by this process now (0 with TASKS: queued instead)
    undelivered: int  # of the reopened, not delivered now (a receiver raised, an earlier event waits ...)
    queued: int  # handed to the tasks framework's worker, or to be delivered once the caller's transaction commits


def send_again(events: QuerySet[PaymentEvent], clock: Clock = timezone.now) -> SentAgain:
    """Sends delivered events to their receivers again: after receivers were missing or wrong, say.

    Each is made undelivered again (``delivery.reopen``) and then delivered as a
    new one would be: by this process, or, with ``TASKS`` set, queued for the
    worker. Receivers see the same ``event.event_id`` as the first time, so an
    idempotent receiver does nothing for an event it has handled already.
    """
    reopened = reopen(events.filter(delivered_at__isnull=False).values_list("pk", flat=True), clock())
    if not reopened.event_ids:
        return SentAgain(0, reopened.held, 0, 0, 0)
    if caller_holds_transaction():
        # An admin action under ATOMIC_REQUESTS, say: run now, the receivers would run inside the caller's
        # transaction, the payments' rows locked until it ends, and the reopening not yet seen by anyone else.
        # They run once it commits; should that delivery fail, the events wait, undelivered, for redeliver.
        transaction.on_commit(functools.partial(dispatch, reopened.event_ids, by_task=tasks.enabled()),
                              using=router.db_for_write(PaymentEvent), robust=True)
    elif tasks.enabled():
        dispatch(reopened.event_ids, by_task=True)
    else:
        delivered, undelivered = deliver(reopened.event_ids, clock)
        return SentAgain(len(reopened.event_ids), reopened.held, delivered, undelivered, 0)
    return SentAgain(len(reopened.event_ids), reopened.held, 0, 0, len(reopened.event_ids))
