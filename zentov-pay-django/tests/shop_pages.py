"""A shop's return page, as the README shows it: the payment refreshed on arrival, its state polled after."""

from django.http import HttpRequest, HttpResponse
from django.shortcuts import get_object_or_404
from django.template import engines

from zentov_pay_django import refresh_on_return
from zentov_pay_django.models import Payment

PAGE = engines["django"].from_string(
    "<!doctype html><title>Your order</title><h1>Order {{ payment.reference }}</h1>"
    "{% load zentov_pay %}{% payment_status payment %}"
)


def returned(request: HttpRequest, reference: str) -> HttpResponse:
    payment = refresh_on_return(get_object_or_404(Payment, reference=reference))
    return HttpResponse(PAGE.render({"payment": payment}, request))
