from __future__ import annotations

from decimal import Decimal

from django.db import models

from zentov_pay_django.models import Payment, PaymentQuerySet


class Order(models.Model):
    total = models.DecimalField(max_digits=12, decimal_places=2)
    currency = models.CharField(max_length=3, default="CNY")
    seller_account = models.CharField(max_length=255, blank=True)  # a marketplace's seller, with the service
    ready_to_ship = models.BooleanField(default=False)

    def payments(self) -> PaymentQuerySet:
        return Payment.objects.for_object(self)

    def amount_paid(self) -> Decimal:
        return sum((p.amount for p in self.payments().filter(state__in=["paid", "settled"])), Decimal(0))
