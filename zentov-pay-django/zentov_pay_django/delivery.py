"""Delivery of written payment events to their receivers: at least once, in order per payment, none lost.

Each event goes in three steps, and no transaction or lock of the app is held
while its receivers run:

1. claim, in a short transaction with the payment's row locked: the event is
   still undelivered, nobody else holds it, no earlier event of its payment is
   undelivered, and it is not superseded (a refunded payment's ``paid``, marked
   and never sent); the claim records who holds it (``claimed_by``) and until
   when (``claimed_until``: now + ``DELIVERY_LEASE``), and counts the attempt;
2. the receivers run, in autocommit: each of their writes commits on its own,
   so a slow receiver keeps no other payment, callback or ``start_payment``
   waiting, on SQLite or PostgreSQL; while they run past a third of the lease,
   a heartbeat thread renews the claim every third of it, so a live
   deliverer's event is never taken over however long its receivers take;
3. the event is marked delivered if the claim is still this deliverer's, or,
   when a receiver raised, given back with ``last_error``.

Order per payment holds because a later event waits while an earlier one is
undelivered, claimed or not: a refund that commits while ``payment_paid``'s
receivers run is delivered after they return. A deliverer that died leaves its
claim behind, no longer renewed; once the lease has run out another takes the
event over (cron's ``zentov_pay_sync`` or ``zentov_pay_deliver``), so nothing
is lost and a receiver may run twice for one event. Used in the process that wrote the
events and by the tasks framework's worker.
"""

from __future__ import annotations

import enum
import logging
import os
import socket
import threading
import uuid
from collections.abc import Callable, Iterable
from datetime import datetime, timedelta
from typing import NamedTuple

from django.db import DatabaseError, connections, transaction
from django.db.models import F, Q
from django.utils import timezone

from . import states
from .conf import get_config
from .locking import lock, lock_whole
from .models import Payment, PaymentEvent
from .signals import BY_KIND
from .stored import text

log = logging.getLogger("zentov_pay_django")
Clock = Callable[[], datetime]
ERROR_LIMIT = 4000  # characters of a receiver's error kept in last_error
_HOLDER = text(f"{socket.gethostname()}:{os.getpid()}", 200)


class Done(enum.Enum):
    DELIVERED = "delivered"      # every receiver returned; marked delivered
    SUPERSEDED = "superseded"    # moot by the time it was claimed: marked, never sent
    FAILED = "failed"            # a receiver raised: given back with last_error
    WAITING = "waiting"          # an earlier event of the payment is still undelivered
    HELD = "held"                # another deliverer holds it and its lease runs
    GONE = "gone"                # delivered by someone else already (or no such event)
    LOST = "lost"                # the receivers returned after the lease ran out and another took it over


class Claim(NamedTuple):
    event: PaymentEvent
    payment: Payment
    holder: str


def lease() -> timedelta:
    return timedelta(seconds=get_config().delivery_lease)


def deliver(event_ids: Iterable[int], clock: Clock = timezone.now) -> tuple[int, int]:
    """Delivers the undelivered ones of these events, oldest first; returns (delivered, not delivered by this call).

    Superseded events count as delivered. After an event is done, the later
    undelivered events of its payment follow: they may have waited for it.
    """
    queue = sorted(set(event_ids))
    seen = set(queue)
    delivered = undelivered = 0
    while queue:
        event_id = queue.pop(0)
        done, payment_id = deliver_one(event_id, clock)
        if done is Done.GONE:
            continue
        if done not in (Done.DELIVERED, Done.SUPERSEDED):
            undelivered += 1
            continue
        delivered += 1
        later = PaymentEvent.objects.filter(payment_id=payment_id, delivered_at__isnull=True, pk__gt=event_id)
        for pk in later.values_list("pk", flat=True):
            if pk not in seen:
                seen.add(pk)
                queue.append(pk)
        queue.sort()
    return delivered, undelivered


def deliver_one(event_id: int, clock: Clock = timezone.now) -> tuple[Done, int | None]:
    """Claims one event, runs its receivers and marks it; (what became of it, its payment's id)."""
    try:
        claim = claim_event(event_id, clock())
    except DatabaseError:
        log.exception("event %s could not be claimed; it will be delivered again", event_id)
        return Done.FAILED, None
    if not isinstance(claim, Claim):
        return claim
    return run_claimed(claim, clock), claim.payment.pk


def run_claimed(claim: Claim, clock: Clock = timezone.now) -> Done:
    """Sends a claimed event's signal with nothing of the app's held, then marks it delivered or gives it back."""
    event = claim.event
    error = ""
    heartbeat = Heartbeat(claim, clock)
    try:
        BY_KIND[event.kind].send(sender=Payment, payment=claim.payment, event=event)
    except Exception as exc:
        log.exception("a receiver of event %s (%s of payment %s) raised; it will be delivered again",
                      event.event_id, event.kind, event.payment_id)
        error = f"{type(exc).__name__}: {exc}"
    except BaseException as exc:  # interrupted (Ctrl+C, SystemExit): given back now rather than when the lease ends
        try:
            finish(claim, clock(), f"interrupted: {type(exc).__name__}")
        except Exception:
            log.exception("event %s could not be given back; it goes again when its lease runs out", event.event_id)
        raise
    finally:
        heartbeat.stop()
    try:
        return finish(claim, clock(), error)
    except DatabaseError:
        log.exception("event %s could not be marked; it goes again when its lease runs out", event.event_id)
        return Done.FAILED


class Heartbeat:
    """Renews a claim every third of the lease while its receivers run, from a thread with its own connection.

    The thread waits first: receivers that return within a third of the lease
    cost a thread start and no query. A renewal that finds the claim gone (taken
    over after a stall longer than the lease) stops; one that fails is tried
    again at the next beat, while the lease still runs.
    """

    def __init__(self, claim: Claim, clock: Clock) -> None:
        self.claim, self.clock, self.seconds = claim, clock, get_config().delivery_lease
        self.stopped = threading.Event()
        self.thread = None
        if self.seconds > 0:
            self.thread = threading.Thread(target=self.run, name=f"zentov-pay-heartbeat-{claim.event.pk}",
                                           daemon=True)
            self.thread.start()

    def run(self) -> None:
        try:
            while not self.stopped.wait(self.seconds / 3):
                if not self.beat():
                    return
        finally:
            connections.close_all()  # this thread's connections only

    def beat(self) -> bool:
        """Pushes the claim's end a lease ahead; False when the claim is no longer ours."""
        event = self.claim.event
        try:
            renewed = PaymentEvent.objects.filter(pk=event.pk, claimed_by=self.claim.holder,
                                                  delivered_at__isnull=True).update(
                claimed_until=self.clock() + timedelta(seconds=self.seconds))
        except DatabaseError:
            log.exception("the claim of event %s could not be renewed; trying again", event.event_id)
            return True
        if not renewed and not self.stopped.is_set():
            log.warning("event %s (%s of payment %s): its claim is gone while its receivers still run",
                        event.event_id, event.kind, event.payment_id)
        return bool(renewed)

    def stop(self) -> None:
        self.stopped.set()
        if self.thread is not None:
            self.thread.join()


def claim_event(event_id: int, now: datetime) -> Claim | tuple[Done, int | None]:
    """In one short transaction: the event claimed for this deliverer, or why not (superseded ones are marked)."""
    payment_id = PaymentEvent.objects.filter(pk=event_id).values_list("payment_id", flat=True).first()
    if payment_id is None:
        return Done.GONE, None
    with transaction.atomic():
        # Claims of one payment's events, and its changes, take turns on its row (on SQLite, the write lock).
        payment = lock_whole(pk=payment_id)
        if payment is None:
            return Done.GONE, payment_id
        # The payment's undelivered events up to this one, oldest first: this one is the last, while undelivered.
        undelivered = list(PaymentEvent.objects.filter(payment_id=payment_id, delivered_at__isnull=True,
                                                       pk__lte=event_id).order_by("pk"))
        if not undelivered or undelivered[-1].pk != event_id:
            return Done.GONE, payment_id
        event = undelivered[-1]
        if event.claimed_until is not None and event.claimed_until > now:
            return Done.HELD, payment_id
        if len(undelivered) > 1:
            return Done.WAITING, payment_id
        if states.superseded(event.kind, payment.state):
            PaymentEvent.objects.filter(pk=event_id).update(superseded=True, delivered_at=now, last_error="",
                                                            claimed_by="", claimed_until=None)
            log.info("event %s (%s) not sent: the payment is %s now", event.event_id, event.kind, payment.state)
            return Done.SUPERSEDED, payment_id
        if event.claimed_by:
            log.warning("event %s (%s of payment %s): %s's lease ran out at %s; delivering it again",
                        event.event_id, event.kind, payment_id, event.claimed_by, event.claimed_until)
        holder = text(f"{_HOLDER}:{uuid.uuid4().hex[:12]}", 255)
        until = now + lease()
        PaymentEvent.objects.filter(pk=event_id).update(claimed_by=holder, claimed_until=until,
                                                        attempts=F("attempts") + 1)
    event.claimed_by, event.claimed_until, event.attempts = holder, until, event.attempts + 1
    event.payment = payment
    return Claim(event, payment, holder)


def finish(claim: Claim, now: datetime, error: str = "") -> Done:
    """Marks a claimed event delivered (no ``error``) or gives it back with ``error``, if the claim is still ours."""
    mine = PaymentEvent.objects.filter(pk=claim.event.pk, claimed_by=claim.holder, delivered_at__isnull=True)
    if error:
        mine.update(last_error=text(error, ERROR_LIMIT), claimed_by="", claimed_until=None)
        return Done.FAILED
    if mine.update(delivered_at=now, last_error="", claimed_by="", claimed_until=None):
        return Done.DELIVERED
    log.warning("event %s (%s of payment %s): its receivers returned after the lease ran out and another deliverer"
                " took it over; they may run again", claim.event.event_id, claim.event.kind, claim.event.payment_id)
    return Done.LOST


class Reopened(NamedTuple):
    event_ids: list[int]  # delivered events made undelivered again, to be delivered like new ones
    held: int  # left delivered: their payment has an event a deliverer holds now


def reopen(event_ids: Iterable[int], now: datetime) -> Reopened:
    """Makes these delivered events undelivered again, each payment's under its lock, for ``deliver`` to send again.

    Nothing is sent here: the events then take the one way every event takes
    (claim, receivers, mark), so order per payment, claims and leases hold, and
    one that is moot by now (a ``paid`` of a refunded payment) is superseded
    again rather than sent. A payment whose receivers run now (an undelivered
    event claimed and its lease running) is left alone: reopening an earlier
    event under it would let the later one be delivered first.
    """
    by_payment: dict[int, list[int]] = {}
    rows = PaymentEvent.objects.filter(pk__in=list(event_ids), delivered_at__isnull=False).values_list(
        "payment_id", "pk")
    for payment_id, pk in rows:
        by_payment.setdefault(payment_id, []).append(pk)
    reopened: list[int] = []
    held = 0
    for payment_id, pks in sorted(by_payment.items()):
        with transaction.atomic():
            lock(pk=payment_id)
            if PaymentEvent.objects.filter(payment_id=payment_id, delivered_at__isnull=True,
                                           claimed_until__gt=now).exists():
                held += len(pks)
                continue
            mine = PaymentEvent.objects.filter(pk__in=pks, delivered_at__isnull=False)
            ids = list(mine.values_list("pk", flat=True))
            mine.update(delivered_at=None, superseded=False, last_error="", claimed_by="", claimed_until=None)
        log.info("events %s of payment %s: made undelivered again, to be sent again", ids, payment_id)
        reopened.extend(ids)
    return Reopened(sorted(reopened), held)


def takeable(now: datetime) -> Q:
    """Undelivered events nobody holds now (never claimed, given back, or their deliverer's lease ran out)."""
    return Q(delivered_at__isnull=True) & (Q(claimed_until__isnull=True) | Q(claimed_until__lte=now))


def overdue(now: datetime) -> int:
    """How many undelivered events need a person: a delivery of theirs failed (``last_error``), they have waited
    longer than ``DELIVERY_LEASE`` since they were written, or an earlier event of their payment is such a one."""
    late = now - lease()
    count = 0
    stuck: set[int] = set()
    rows = PaymentEvent.objects.filter(delivered_at__isnull=True).order_by("pk").values_list(
        "payment_id", "last_error", "created_at")
    for payment_id, last_error, created_at in rows:
        if payment_id in stuck or last_error or created_at <= late:
            stuck.add(payment_id)
            count += 1
    return count
