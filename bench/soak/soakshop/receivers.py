"""The shop's receiver: the idempotent recipe (dedup by event.event_id in a unique table, the effect in the
same short transaction), sometimes slow and sometimes raising, as a real shop's handlers are."""

import random
import time

from django.conf import settings
from django.db import transaction
from django.db.models import F
from django.dispatch import receiver
from zentov_pay_django.signals import (
    payment_anomaly,
    payment_closed,
    payment_failed,
    payment_paid,
    payment_refunded,
    payment_settled,
)

from .models import Handled, Order


class ReceiverFailure(RuntimeError):
    pass


@receiver([payment_paid, payment_failed, payment_closed, payment_settled, payment_refunded, payment_anomaly])
def handle(sender, payment, event, **kwargs):
    draw = random.random()
    if draw < settings.SLOW_RATE:
        time.sleep(settings.SLOW_SECONDS * (0.5 + random.random()))
    elif draw < settings.SLOW_RATE + settings.RAISE_RATE:
        raise ReceiverFailure(f"soak: the receiver of {event.kind} fails on purpose")
    if not payment.object_id:
        return
    with transaction.atomic():
        _, created = Handled.objects.get_or_create(
            event_id=event.event_id,
            defaults={"order_id": int(payment.object_id), "reference": payment.reference, "kind": event.kind,
                      "event_pk": event.pk, "applied_at": time.time()})
        if created:
            Order.objects.filter(pk=int(payment.object_id)).update(effects=F("effects") + 1)
