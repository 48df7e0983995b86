"""``{% load zentov_pay %}`` then ``{% payment_status payment %}`` on the payer's return page."""

from __future__ import annotations

from django import template

from ..models import Payment
from ..returns import status_data, status_url

register = template.Library()


@register.inclusion_tag("zentov_pay_django/payment_status.html")
def payment_status(payment: Payment) -> dict[str, object]:
    """The payment's state, kept up to date by polling its status URL while it is pending."""
    return {"status": status_data(payment), "status_url": status_url(payment)}
