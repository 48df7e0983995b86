import logging

from django.shortcuts import get_object_or_404, redirect, render
from django.urls import reverse
from django.views.decorators.http import require_POST

from zentov_pay_django import PaymentError, refresh_on_return, start_payment
from zentov_pay_django.models import Payment

from .models import Order

log = logging.getLogger(__name__)


def order(request, pk):
    return render(request, "shop/order.html", {"order": get_object_or_404(Order, pk=pk)})


@require_POST
def buy(request, pk):
    order = get_object_or_404(Order, pk=pk)
    return_url = request.build_absolute_uri(reverse("returned", args=[order.pk]))
    try:
        payment = start_payment(order.total, "CNY", pay_mode="direct",
                                for_object=order, return_url=return_url)
    except PaymentError as exc:  # exc.payment is saved as failed; exc.reason says why
        log.warning("order %s: the payment could not be opened: %s", order.pk, exc.reason)
        return render(request, "shop/payment_error.html", {"order": order}, status=502)
    return redirect(payment.pay_url)


def returned(request, pk):
    order = get_object_or_404(Order, pk=pk)
    payment = Payment.objects.for_object(order).first()
    if payment is not None:
        payment = refresh_on_return(payment)  # still pending: asks the service now
    return render(request, "shop/returned.html", {"order": order, "payment": payment})
