"""What the shop does when a payment moves on: each runs once, after the change is committed."""

import logging

from django.dispatch import receiver
from zentov_pay_django.signals import payment_paid, payment_refunded

log = logging.getLogger("shop")


@receiver(payment_paid)
def ship(sender, payment, **kwargs):
    log.info("order %s is paid (%s %s): ship it", payment.reference, payment.amount.normalize(), payment.currency)


@receiver(payment_refunded)
def take_back(sender, payment, **kwargs):
    log.info("order %s was refunded: %s", payment.reference, payment.reason)
