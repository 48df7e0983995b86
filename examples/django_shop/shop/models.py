import uuid

from django.db import models
from zentov_pay_django.models import Payment


class Order(models.Model):
    """One purchase in the shop; its payment (amount, state, service order id) is zentov_pay_django's."""

    public_id = models.UUIDField(default=uuid.uuid4, unique=True, editable=False)
    product = models.CharField(max_length=200)
    payment = models.OneToOneField(Payment, null=True, blank=True, on_delete=models.PROTECT, related_name="shop_order")
    created_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["-created_at"]

    def __str__(self) -> str:
        return f"{self.product} ({self.payment.state if self.payment else 'no payment'})"
