"""The app's one exception for a payment that could not be opened or refreshed."""

from __future__ import annotations


class PaymentError(Exception):
    """A payment could not be opened (or refreshed); ``payment`` is the ``Payment`` it concerns.

    When opening failed, the payment is saved as failed with ``reason`` and the
    original exception is the ``__cause__``.
    """

    def __init__(self, payment, reason: str) -> None:
        super().__init__(reason)
        self.payment = payment
        self.reason = reason
