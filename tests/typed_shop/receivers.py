from __future__ import annotations

from uuid import UUID

from django.dispatch import receiver

from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import PaymentReceiver, payment_paid, payment_refunded

from .models import Order

handled: set[UUID] = set()


@receiver(payment_paid)
def ship(sender: type[Payment], payment: Payment, event: PaymentEvent, **kwargs: object) -> None:
    if event.event_id in handled or payment.state == "refunded":
        return
    if payment.object_id:
        Order.objects.filter(pk=int(payment.object_id)).update(ready_to_ship=True)
    handled.add(event.event_id)


@receiver(payment_refunded)
def stop(sender: type[Payment], payment: Payment, event: PaymentEvent, **kwargs: object) -> None:
    Order.objects.filter(pk=int(payment.object_id or 0)).update(ready_to_ship=False)


RECEIVERS: list[PaymentReceiver] = [ship, stop]
