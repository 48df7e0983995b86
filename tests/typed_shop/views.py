from __future__ import annotations

from decimal import Decimal
from typing import assert_type

from django.http import HttpRequest, HttpResponse, HttpResponseRedirect, JsonResponse
from django.shortcuts import get_object_or_404, redirect, render

from zentov_pay_django import PaymentError, astart_payment, refresh_on_return, start_payment, status_url
from zentov_pay_django.models import Payment

from .models import Order


def buy(request: HttpRequest, order_id: int) -> HttpResponse:
    order = get_object_or_404(Order, pk=order_id)
    try:
        if order.seller_account:  # a marketplace: the seller gets their share
            payment = start_payment(order.total, order.currency, order.seller_account, for_object=order,
                                    return_url=request.build_absolute_uri(f"/orders/{order.pk}/return/"))
        else:  # a plain shop: the money goes to the shop's own account
            payment = start_payment(order.total, order.currency, pay_mode="direct", for_object=order)
    except PaymentError as exc:
        assert_type(exc.reason, str)
        assert_type(exc.payment, Payment)
        return render(request, "payment_error.html", {"error": exc.reason}, status=502)
    assert_type(payment, Payment)
    assert_type(payment.amount, Decimal)
    assert_type(payment.order_id, str | None)
    return redirect(payment.pay_url)


def returned(request: HttpRequest, order_id: int) -> HttpResponse:
    order = get_object_or_404(Order, pk=order_id)
    payment = order.payments().first()
    if payment is None:
        return HttpResponse(status=404)
    payment = refresh_on_return(payment)
    assert_type(payment.state, str)
    return render(request, "shop/returned.html", {"order": order, "payment": payment,
                                                  "status_url": status_url(payment)})


async def abuy(request: HttpRequest) -> HttpResponse:
    try:
        payment = await astart_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    except PaymentError as exc:
        return JsonResponse({"error": exc.reason}, status=502)
    return HttpResponseRedirect(payment.pay_url)
