"""A shop's own pages and admin, built on the app's public API only: auth's Group stands in for the shop's order."""

from decimal import Decimal

from django.contrib import admin
from django.contrib.auth.models import Group
from django.db import transaction
from django.http import HttpRequest, HttpResponse
from django.shortcuts import aget_object_or_404, get_object_or_404, redirect
from django.template import engines
from django.urls import include, path
from django.views.decorators.http import require_POST

from zentov_pay_django import PaymentError, start_payment
from zentov_pay_django.admin_inline import PaymentsInline
from zentov_pay_django.models import Payment
from zentov_pay_django.returns import arefresh_on_return

site = admin.AdminSite(name="shop_admin")


@admin.register(Group, site=site)
class OrderAdmin(admin.ModelAdmin):
    inlines = [PaymentsInline]


site.register(Payment, admin.site._registry[Payment].__class__)  # the inline's links lead to the payment's page

RETURNED = engines["django"].from_string(
    "{% load zentov_pay %}<h1>Order {{ order.pk }}</h1>{% if payment %}{% payment_status payment %}{% endif %}")


def _buy(request: HttpRequest, pk: int) -> HttpResponse:
    order = get_object_or_404(Group, pk=pk)
    try:
        payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct", for_object=order,
                                return_url=request.build_absolute_uri(f"/shop/{order.pk}/returned/"))
    except PaymentError as exc:
        return HttpResponse(exc.reason, status=502)
    return redirect(payment.pay_url)


buy = require_POST(_buy)
buy_outside = transaction.non_atomic_requests(require_POST(_buy))  # the way out of ATOMIC_REQUESTS


async def returned(request: HttpRequest, pk: int) -> HttpResponse:
    order = await aget_object_or_404(Group, pk=pk)
    payment = await Payment.objects.for_object(order).afirst()
    if payment is not None:
        payment = await arefresh_on_return(payment)
    return HttpResponse(RETURNED.render({"order": order, "payment": payment}, request))


urlpatterns = [
    path("admin/", site.urls),
    path("zentov/", include("zentov_pay_django.urls")),
    path("shop/<int:pk>/buy/", buy),
    path("shop/<int:pk>/buy-outside/", buy_outside),
    path("shop/<int:pk>/returned/", returned),
]
