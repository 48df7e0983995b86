from django.http import HttpResponse
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_POST

from .conf import get_config
from .payments import receive_callback


@csrf_exempt
@require_POST
def notify(request):
    """The service's callback: the raw body and the signature header, verified, kept, applied once."""
    signature = request.headers.get(get_config().signature_header, "")
    receipt, status = receive_callback(request.body, signature)
    text = "ok\n" if status == 200 else f"{receipt.detail}\n"
    return HttpResponse(text, status=status, content_type="text/plain; charset=utf-8")
