"""The app's one exception for a payment that could not be opened or refreshed."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .models import Payment


class PaymentError(Exception):
    """A payment could not be opened (or refreshed); ``payment`` is the ``Payment`` it concerns.

    When opening failed, the payment is saved as failed with ``reason`` and the
    original exception is the ``__cause__``.
    """

    payment: Payment
    reason: str

    def __init__(self, payment: Payment, reason: str) -> None:
        super().__init__(reason)
        self.payment = payment
        self.reason = reason
