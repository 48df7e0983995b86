import uuid
from decimal import Decimal

from django.db import models
from django.utils import timezone


class Order(models.Model):
    """One purchase in the shop. Its status moves on only through verified callbacks."""

    class Status(models.TextChoices):
        PENDING = "pending", "Waiting for payment"
        PAID = "paid", "Paid"
        FAILED = "failed", "Payment failed"
        CLOSED = "closed", "Payment cancelled"
        SETTLED = "settled", "Paid and settled"
        REFUNDED = "refunded", "Refunded"

    # How far along each status is. A callback moves an order only further along,
    # so a repeated or late callback never moves it back; failed, closed and
    # refunded orders stay where they are.
    PROGRESS = {"pending": 0, "paid": 1, "failed": 1, "closed": 1, "settled": 2, "refunded": 3}
    FINAL = {"failed", "closed", "refunded"}

    public_id = models.UUIDField(default=uuid.uuid4, unique=True, editable=False)
    product = models.CharField(max_length=200)
    amount = models.DecimalField(max_digits=12, decimal_places=2)
    currency = models.CharField(max_length=8)
    status = models.CharField(max_length=16, choices=Status.choices, default=Status.PENDING)
    payment_order_id = models.CharField(max_length=64, unique=True, null=True, blank=True)
    pay_url = models.URLField(max_length=2048, blank=True)
    reason = models.CharField(max_length=500, blank=True)
    settle_amount = models.DecimalField(max_digits=20, decimal_places=8, null=True, blank=True)
    paid_at = models.DateTimeField(null=True, blank=True)
    created_at = models.DateTimeField(auto_now_add=True)
    updated_at = models.DateTimeField(auto_now=True)

    class Meta:
        ordering = ["-created_at"]

    def __str__(self) -> str:
        return f"{self.product} ({self.status})"

    def advance(self, status: str, reason: str = "", settle_amount: str = "") -> bool:
        """Applies a verified callback's status; False (and no change) when it would not move the order on."""
        if status not in self.PROGRESS or self.status in self.FINAL:
            return False
        if self.PROGRESS[status] <= self.PROGRESS[self.status]:
            return False
        if status in ("paid", "settled", "refunded") and self.paid_at is None:
            self.paid_at = timezone.now()
        if status == "settled" and settle_amount:
            self.settle_amount = Decimal(settle_amount)
        if status in ("failed", "closed", "refunded"):
            self.reason = reason
        self.status = status
        self.save()
        return True


class PaymentNotification(models.Model):
    """Each callback the shop accepted, once per notify_id, so a repeated one changes nothing twice."""

    notify_id = models.CharField(max_length=100, unique=True)
    order = models.ForeignKey(Order, on_delete=models.CASCADE, related_name="notifications")
    status = models.CharField(max_length=16)
    applied = models.BooleanField(help_text="False when the order had already moved further along")
    times_received = models.PositiveIntegerField(default=1)
    received_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["received_at", "id"]

    def __str__(self) -> str:
        return f"{self.notify_id} {self.status}"
