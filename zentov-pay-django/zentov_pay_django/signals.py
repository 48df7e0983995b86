"""Sent once per state a payment reaches, after the transaction that moved it commits.

Each is sent with ``sender=Payment`` and ``payment=<the Payment>``::

    from django.dispatch import receiver
    from zentov_pay_django.signals import payment_paid

    @receiver(payment_paid)
    def ship(sender, payment, **kwargs): ...
"""

from django.dispatch import Signal

payment_paid = Signal()
payment_failed = Signal()
payment_closed = Signal()
payment_settled = Signal()
payment_refunded = Signal()

BY_STATE = {
    "paid": payment_paid,
    "failed": payment_failed,
    "closed": payment_closed,
    "settled": payment_settled,
    "refunded": payment_refunded,
}
