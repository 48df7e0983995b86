import random
from decimal import Decimal

from asgiref.sync import sync_to_async
from django.db import transaction
from django.http import HttpResponse, JsonResponse
from django.utils import timezone
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_POST
from zentov_pay_django import (
    PaymentError,
    astart_payment,
    get_client,
    start_payment,
    status_url,
)
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

from .models import Order


def _amount():
    return Decimal(random.randint(100, 99999)) / 100


def _answer(order, payment):
    return JsonResponse({"order": order.pk, "reference": payment.reference, "order_id": payment.order_id,
                         "status_url": status_url(payment),
                         "amount": format(payment.amount.normalize(), "f")})


@csrf_exempt
@require_POST
def buy(request):
    order = Order.objects.create(amount=_amount())
    try:
        payment = start_payment(order.amount, "CNY", pay_mode="direct", for_object=order,
                                return_url=f"http://127.0.0.1/return/{order.pk}/")
    except PaymentError as exc:
        return JsonResponse({"order": order.pk, "reference": exc.payment.reference, "error": exc.reason}, status=502)
    return _answer(order, payment)


@csrf_exempt
@require_POST
async def abuy(request):
    order = await Order.objects.acreate(amount=_amount())
    try:
        payment = await astart_payment(order.amount, "CNY", pay_mode="direct", for_object=order,
                                       return_url=f"http://127.0.0.1/return/{order.pk}/")
    except PaymentError as exc:
        return JsonResponse({"order": order.pk, "reference": exc.payment.reference, "error": exc.reason}, status=502)
    return await sync_to_async(_answer)(order, payment)


@csrf_exempt
@require_POST
def minimal_notify(request):
    """The least a notify view can do: verify the signature, then one UPDATE (the benchmark's yardstick)."""
    try:
        payload = get_client().verify_callback(request.body.decode("utf-8"),
                                               request.headers.get("X-Zentov-Signature", ""))
    except (RuntimeError, ValueError, UnicodeDecodeError):
        return HttpResponse("bad signature\n", status=400)
    Payment.objects.filter(order_id=payload["order_id"], state="pending").update(state="paid")
    return HttpResponse("ok\n")


@csrf_exempt
@require_POST
def same_rows_notify(request):
    """The rows an applied callback must leave, written by hand: in one transaction the receipt, the
    payment read under its lock, its new state, the event (marked delivered: no task row, no receivers)."""
    body = request.body
    signature = request.headers.get("X-Zentov-Signature", "")
    try:
        payload = get_client().verify_callback(body.decode("utf-8"), signature)
    except (RuntimeError, ValueError, UnicodeDecodeError):
        return HttpResponse("bad signature\n", status=400)
    with transaction.atomic():
        CallbackReceipt.objects.create(body=body, signature=signature, verified=True, order_id=payload["order_id"],
                                       status=payload["status"], outcome="applied")
        pk, _state = (Payment.objects.select_for_update().filter(order_id=payload["order_id"])
                      .values_list("pk", "state").get())
        Payment.objects.filter(pk=pk).update(state="paid")
        PaymentEvent.objects.create(payment_id=pk, kind="paid", delivered_at=timezone.now())
    return HttpResponse("ok\n")
