from __future__ import annotations

import uuid

from django.db import models


def _new_reference() -> str:
    return uuid.uuid4().hex


class Payment(models.Model):
    """One payment order: what the shop asked for and the service's state as last known.

    ``state`` only moves forward (see ``RANK``); it changes through verified
    callbacks and ``query_order`` answers, never through anything unverified.
    """

    class State(models.TextChoices):
        PENDING = "pending", "Pending"
        PAID = "paid", "Paid"
        FAILED = "failed", "Failed"
        CLOSED = "closed", "Closed"
        SETTLED = "settled", "Settled"
        REFUNDED = "refunded", "Refunded"

    class Mode(models.TextChoices):
        SPLIT = "split", "Split"
        DIRECT = "direct", "Direct"

    # How far along each state is: a state replaces only one of a lower rank, so a
    # late or repeated callback never moves a payment back. Failed, closed and
    # refunded are final.
    RANK = {"pending": 0, "paid": 1, "failed": 1, "closed": 1, "settled": 2, "refunded": 3}
    FINAL = frozenset({"failed", "closed", "refunded"})

    AMOUNT_DIGITS = 24
    AMOUNT_PLACES = 8

    reference = models.CharField(max_length=64, unique=True, default=_new_reference,
                                 help_text="The shop's own id of this payment")
    order_id = models.CharField("service order id", max_length=64, unique=True, null=True, blank=True)
    amount = models.DecimalField(max_digits=AMOUNT_DIGITS, decimal_places=AMOUNT_PLACES)
    currency = models.CharField(max_length=16)
    recipient = models.CharField(max_length=255, blank=True)
    mode = models.CharField(max_length=8, choices=Mode.choices, default=Mode.SPLIT)
    return_url = models.URLField(max_length=2048, blank=True)
    pay_url = models.URLField(max_length=2048, blank=True)

    state = models.CharField(max_length=16, choices=State.choices, default=State.PENDING, db_index=True)
    reason = models.TextField(blank=True, help_text="Why it failed, closed or was refunded")
    settle_amount = models.DecimalField(max_digits=AMOUNT_DIGITS, decimal_places=AMOUNT_PLACES, null=True, blank=True)
    pay_status = models.IntegerField(default=0)
    pay_status_text = models.CharField(max_length=64, blank=True)
    settle_status = models.IntegerField(default=0)
    settle_status_text = models.CharField(max_length=64, blank=True)
    refund_status = models.IntegerField(default=0)
    refund_status_text = models.CharField(max_length=64, blank=True)

    created_at = models.DateTimeField(auto_now_add=True)
    updated_at = models.DateTimeField(auto_now=True)
    paid_at = models.DateTimeField(null=True, blank=True)

    class Meta:
        ordering = ["-created_at", "-id"]

    def __str__(self) -> str:
        return f"{self.order_id or self.reference} {self.amount} {self.currency} ({self.state})"


class CallbackReceipt(models.Model):
    """Every request the notify view received, as received, and what became of it."""

    class Outcome(models.TextChoices):
        APPLIED = "applied", "Applied"
        DUPLICATE = "duplicate", "Duplicate (payment already there)"
        STALE = "stale", "Late (payment already further)"
        REFUSED = "refused", "Refused"

    received_at = models.DateTimeField(auto_now_add=True, db_index=True)
    body = models.BinaryField(help_text="The raw body, byte for byte")
    signature = models.TextField(blank=True, help_text="The signature header as received")
    verified = models.BooleanField(default=False)
    outcome = models.CharField(max_length=16, choices=Outcome.choices, default=Outcome.REFUSED)
    detail = models.TextField(blank=True, help_text="Why it was refused, or what it changed")
    # What a verified body claims; empty for unverified ones.
    order_id = models.CharField(max_length=255, blank=True, db_index=True)
    status = models.CharField(max_length=64, blank=True)
    notify_id = models.CharField(max_length=255, blank=True)
    payment = models.ForeignKey(Payment, null=True, blank=True, on_delete=models.SET_NULL, related_name="receipts")

    class Meta:
        ordering = ["-received_at", "-id"]

    def __str__(self) -> str:
        return f"{self.received_at:%Y-%m-%d %H:%M:%S} {self.order_id or '?'} {self.status or '?'}: {self.outcome}"

    @property
    def body_text(self) -> str:
        return bytes(self.body).decode("utf-8", "backslashreplace")
