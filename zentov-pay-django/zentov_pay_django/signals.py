"""Sent for each event a payment has (a state it reached, or an anomaly), after the transaction that wrote it commits.

Each is sent with ``sender=Payment``, ``payment=<the Payment as it is now>`` and
``event=<the PaymentEvent>``; ``event.event_id`` stays the same when an event is
delivered again, because a receiver raised the first time::

    from django.dispatch import receiver
    from zentov_pay_django.signals import payment_paid

    @receiver(payment_paid)
    def ship(sender: type[Payment], payment: Payment, event: PaymentEvent, **kwargs: object) -> None: ...

``PaymentReceiver`` is that signature, for annotating a receiver.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Protocol

from django.dispatch import Signal

from . import states

if TYPE_CHECKING:
    from .models import Payment, PaymentEvent


class PaymentReceiver(Protocol):
    """What every payment signal calls: ``sender`` is ``Payment``; ``payment`` as it is when the event is delivered."""

    def __call__(self, sender: type[Payment], payment: Payment, event: PaymentEvent, **kwargs: object) -> object: ...


payment_paid = Signal()
payment_failed = Signal()
payment_closed = Signal()
payment_settled = Signal()
payment_refunded = Signal()
payment_anomaly = Signal()  # a verified report contradicting what is known: event.detail says what

BY_KIND: dict[str, Signal] = {name: globals()[f"payment_{name}"] for name in (*states.REACHABLE, states.ANOMALY)}
BY_STATE: dict[str, Signal] = {name: BY_KIND[name] for name in states.REACHABLE}
