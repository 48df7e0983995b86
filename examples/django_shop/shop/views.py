import json
import logging
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation

from django.conf import settings
from django.db import transaction
from django.db.models import F
from django.http import HttpResponse, HttpResponseBadRequest, HttpResponseNotFound
from django.shortcuts import get_object_or_404, redirect, render
from django.urls import reverse
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_GET, require_POST

from .models import Order, PaymentNotification
from .payments import get_client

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
    return render(request, "shop/product.html", {"product": PRODUCT, "orders": Order.objects.all()[:5]})


@require_POST
def buy(request):
    """Creates the order, opens a payment for it and sends the payer to the payment page."""
    order = Order.objects.create(product=PRODUCT.name, amount=PRODUCT.price, currency=PRODUCT.currency)
    notify_url = request.build_absolute_uri(reverse("shop:notify"))
    return_url = request.build_absolute_uri(reverse("shop:order", args=[order.public_id]))
    try:
        payment = get_client().create_payment(
            float(order.amount),
            order.currency,
            settings.ZENTOV_PAY_RECIPIENT,
            notify_url,
            pay_mode="split",
            return_url=return_url,
        )
    except (RuntimeError, OSError) as exc:
        # RuntimeError: the service answered with an error ("HTTP 500: ...").
        # OSError: it could not be reached, or did not answer in time (TimeoutError).
        log.warning("create_payment for order %s failed: %s", order.public_id, exc)
        order.status = Order.Status.FAILED
        order.reason = f"The payment could not be opened: {exc}"[:500]
        order.save(update_fields=["status", "reason", "updated_at"])
        status = 504 if isinstance(exc, TimeoutError) else 502
        return render(request, "shop/payment_error.html", {"order": order, "error": exc}, status=status)
    order.payment_order_id = payment.order_id
    order.pay_url = payment.pay_url
    order.save(update_fields=["payment_order_id", "pay_url", "updated_at"])
    return redirect(payment.pay_url)


@require_GET
def order_page(request, public_id):
    """Where the payment page sends the payer back: our record, and what the service says now."""
    order = get_object_or_404(Order, public_id=public_id)
    service, service_error = None, ""
    if order.payment_order_id:
        try:
            service = get_client().query_order(order.payment_order_id)
        except (RuntimeError, OSError) as exc:
            service_error = str(exc)
    # The service already knows the outcome but its callback has not reached us yet.
    confirming = order.status == Order.Status.PENDING and service is not None and service.pay_status != 0
    return render(
        request,
        "shop/order.html",
        {"order": order, "service": service, "service_error": service_error, "confirming": confirming},
    )


class _Rejected(Exception):
    def __init__(self, response: HttpResponse) -> None:
        self.response = response


@csrf_exempt
@require_POST
def notify(request):
    """The callback of the payment service: verified on the raw body, applied once."""
    try:
        body = request.body.decode("utf-8")  # the exact bytes that were signed, never request.POST
    except UnicodeDecodeError:
        return HttpResponseBadRequest("callback body is not UTF-8\n")
    signature = request.headers.get("X-Zentov-Signature", "")
    try:
        fields = get_client().verify_callback(body, signature)
    except RuntimeError as exc:
        log.warning("rejected a callback: %s", exc)
        return HttpResponseBadRequest(f"{exc}\n")

    # notify_id names one change of one order (a resend repeats it); it is read from
    # the same, already verified body. Without one, the status is unique per order.
    payload = json.loads(body)
    notify_id = payload.get("notify_id") if isinstance(payload, dict) else None
    notify_id = str(notify_id or f"{fields.get('order_id', '')}:{fields.get('status', '')}")

    try:
        with transaction.atomic():
            order = Order.objects.select_for_update().filter(payment_order_id=fields.get("order_id") or None).first()
            if order is None:
                raise _Rejected(HttpResponseNotFound("unknown order\n"))
            try:
                amount_matches = Decimal(fields.get("amount", "")) == order.amount
            except InvalidOperation:
                amount_matches = False
            if not amount_matches:
                raise _Rejected(HttpResponseBadRequest("amount does not match the order\n"))
            seen = PaymentNotification.objects.filter(notify_id=notify_id).first()
            if seen is not None:
                PaymentNotification.objects.filter(pk=seen.pk).update(times_received=F("times_received") + 1)
                log.info("callback %s received again; nothing changed", notify_id)
                return HttpResponse("ok, already processed\n")
            status = fields.get("status", "")
            applied = order.advance(status, fields.get("reason", ""), fields.get("settle_amount", ""))
            PaymentNotification.objects.create(notify_id=notify_id, order=order, status=status, applied=applied)
    except _Rejected as rejected:
        log.warning("rejected callback %s: %s", notify_id, rejected.response.content.decode().strip())
        return rejected.response
    log.info("callback %s: %s %s", notify_id, status, "applied" if applied else "ignored (order already further)")
    return HttpResponse("ok\n")
