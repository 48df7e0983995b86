"""The app's payment operations, each in the module of its job.

- ``opening``: ``start_payment``;
- ``callbacks``: ``receive_callback`` (the notify view) and ``apply_unmatched``;
- ``refresh``: ``refresh_payment`` (``query_order``), its throttled form for public pages, the admin action's and sync's loop;
- ``changes``: the one place a payment's state changes, under a lock;
- ``events``: the outbox of events and their delivery to the signals.
"""

from __future__ import annotations

from asgiref.sync import sync_to_async

from .amounts import checked_amount, parse_amount
from .callbacks import Received, apply_unmatched, receive_callback
from .errors import PaymentError
from .opening import start_payment
from .refresh import refresh_payment

__all__ = ["PaymentError", "Received", "apply_unmatched", "arefresh_payment", "astart_payment", "checked_amount",
           "parse_amount", "receive_callback", "refresh_payment", "start_payment"]

astart_payment = sync_to_async(start_payment, thread_sensitive=True)
astart_payment.__doc__ = "``await astart_payment(...)``: start_payment for async views, on Django's sync thread."
arefresh_payment = sync_to_async(refresh_payment, thread_sensitive=True)
arefresh_payment.__doc__ = "``await arefresh_payment(payment)``: refresh_payment for async views."
