import hashlib

from django.core.exceptions import ImproperlyConfigured, RequestDataTooBig
from django.http import HttpRequest, HttpResponse, JsonResponse
from django.views.decorators.cache import never_cache
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_GET, require_POST

from .callbacks import refuse_oversized, receive_callback
from .conf import DEFAULT_SIGNATURE_HEADER, get_config
from .returns import payment_for_token, refresh_on_return, status_data


@csrf_exempt
@require_POST
def notify(request: HttpRequest) -> HttpResponse:
    """The service's callback: the raw body and the signature header, verified, kept, applied once."""
    try:
        header = get_config().signature_header
    except ImproperlyConfigured:  # the receipt still gets made, and says so (refused, 503)
        header = DEFAULT_SIGNATURE_HEADER
    signature = request.headers.get(header, "")
    try:
        body = request.body
    except RequestDataTooBig:  # larger than DATA_UPLOAD_MAX_MEMORY_SIZE: kept in part, hashed whole
        head = request.read(65536)
        digest, length = hashlib.sha256(head), len(head)
        while chunk := request.read(65536):
            digest.update(chunk)
            length += len(chunk)
        received = refuse_oversized(head, length, digest.hexdigest(), signature)
    else:
        received = receive_callback(body, signature)
    # Public facts only: why, in full, is in the receipt's detail and the log.
    return HttpResponse(f"{received.answer}\n", status=received.http_status,
                        content_type="text/plain; charset=utf-8")


@never_cache
@require_GET
def status(request: HttpRequest, token: str) -> HttpResponse:
    """A payment's state as JSON, refreshed from the service while pending; the token is ``status_token``'s."""
    payment = payment_for_token(token)
    if payment is None:
        return JsonResponse({"detail": "no such payment"}, status=404)
    return JsonResponse(status_data(refresh_on_return(payment)))
