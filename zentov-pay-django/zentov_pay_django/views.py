import hashlib

from django.core.exceptions import RequestDataTooBig
from django.http import HttpRequest, HttpResponse, JsonResponse
from django.views.decorators.cache import never_cache
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_GET, require_POST

from .callbacks import refuse_oversized, receive_callback
from .conf import get_config
from .returns import payment_for_token, refresh_on_return, status_data


@csrf_exempt
@require_POST
def notify(request: HttpRequest) -> HttpResponse:
    """The service's callback: the raw body and the signature header, verified, kept, applied once."""
    signature = request.headers.get(get_config().signature_header, "")
    try:
        body = request.body
    except RequestDataTooBig:  # larger than DATA_UPLOAD_MAX_MEMORY_SIZE: kept in part, hashed whole
        head = request.read(65536)
        digest, length = hashlib.sha256(head), len(head)
        while chunk := request.read(65536):
            digest.update(chunk)
            length += len(chunk)
        receipt, status = refuse_oversized(head, length, digest.hexdigest(), signature)
    else:
        receipt, status = receive_callback(body, signature)
    text = "ok\n" if status == 200 else f"{receipt.detail}\n"
    return HttpResponse(text, status=status, content_type="text/plain; charset=utf-8")


@never_cache
@require_GET
def status(request: HttpRequest, token: str) -> HttpResponse:
    """A payment's state as JSON, refreshed from the service while pending; the token is ``status_token``'s."""
    payment = payment_for_token(token)
    if payment is None:
        return JsonResponse({"detail": "no such payment"}, status=404)
    return JsonResponse(status_data(refresh_on_return(payment)))
