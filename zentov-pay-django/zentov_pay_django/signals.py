"""Sent for each event a payment has (a state it reached, or an anomaly), after the transaction that wrote it commits.

Each is sent with ``sender=Payment``, ``payment=<the Payment as it is now>`` and
``event=<the PaymentEvent>``; ``event.event_id`` stays the same when an event is
delivered again, because a receiver raised the first time::

    from django.dispatch import receiver
    from zentov_pay_django.signals import payment_paid

    @receiver(payment_paid)
    def ship(sender, payment, event, **kwargs): ...
"""

from django.dispatch import Signal

from . import states

payment_paid = Signal()
payment_failed = Signal()
payment_closed = Signal()
payment_settled = Signal()
payment_refunded = Signal()
payment_anomaly = Signal()  # a verified report contradicting what is known: event.detail says what

BY_KIND = {name: globals()[f"payment_{name}"] for name in (*states.REACHABLE, states.ANOMALY)}
BY_STATE = {name: BY_KIND[name] for name in states.REACHABLE}
