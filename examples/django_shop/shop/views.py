import logging
from dataclasses import dataclass
from decimal import Decimal

from django.conf import settings
from django.shortcuts import get_object_or_404, redirect, render
from django.urls import reverse
from django.views.decorators.http import require_GET, require_POST
from zentov_pay_django import PaymentError, refresh_on_return, start_payment

from .models import Order

log = logging.getLogger(__name__)


@dataclass(frozen=True)
class Product:
    name: str
    description: str
    price: Decimal
    currency: str


PRODUCT = Product(
    name="Sandbox poster",
    description="A print of the local payment stand-in, signed by nobody. No real money moves.",
    price=Decimal("10.50"),
    currency="CNY",
)


@require_GET
def product(request):
    orders = Order.objects.select_related("payment")[:5]
    return render(request, "shop/product.html", {"product": PRODUCT, "orders": orders})


@require_POST
def buy(request):
    """Creates the order, opens its payment and sends the payer to the payment page."""
    order = Order.objects.create(product=PRODUCT.name)
    return_url = request.build_absolute_uri(reverse("shop:order", args=[order.public_id]))
    try:
        order.payment = start_payment(PRODUCT.price, PRODUCT.currency, settings.ZENTOV_PAY_RECIPIENT,
                                      return_url=return_url, reference=str(order.public_id))
    except PaymentError as exc:  # refused, unreachable, too slow, or an answer without an order id
        order.payment = exc.payment
        order.save(update_fields=["payment"])
        status = 504 if isinstance(exc.__cause__, TimeoutError) else 502
        # The reason may name the service's address and our settings: it is for the log, not the payer.
        log.warning("order %s: the payment could not be opened: %s", order.public_id, exc.reason)
        return render(request, "shop/payment_error.html", {"order": order}, status=status)
    order.save(update_fields=["payment"])
    return redirect(order.payment.pay_url)


@require_GET
def order_page(request, public_id):
    """Where the payment page sends the payer back: the payment as the service knows it now.

    The payer often arrives before the service's callback: ``refresh_on_return``
    asks the service about a pending payment (within ZENTOV_PAY["TIMEOUT"], at most
    once per REFRESH_INTERVAL however often the page is loaded), and the status tag
    keeps polling while it stays pending. It never raises: the page shows what is stored.
    """
    order = get_object_or_404(Order.objects.select_related("payment"), public_id=public_id)
    payment = order.payment
    if payment is not None:
        payment = refresh_on_return(payment)
    return render(request, "shop/order.html", {"order": order, "payment": payment})
