"""Delivery of written payment events to their receivers: each event's signal sent once, in order, under a lock.

``deliver`` sends each event's signal inside a transaction that also marks it
delivered, so a receiver's own database writes and the mark commit together; a
receiver that raises rolls back its writes and the error is kept on the event,
to go again. The events of one payment go in the order they were written: a
later one waits while an earlier one is undelivered. Used in the process that
wrote the events and by the tasks framework's worker.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable

from django.db import transaction
from django.db.models import F
from django.utils import timezone

from . import states
from .models import Payment, PaymentEvent
from .signals import BY_KIND

log = logging.getLogger("zentov_pay_django")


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
