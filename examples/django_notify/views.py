"""A Django view that receives the service's payment callbacks.

Route it in urls.py, e.g. path("zentov/notify/", views.zentov_notify), and
give that URL to create_payment as notify_url.
"""

import threading

from django.http import HttpResponse, HttpResponseBadRequest
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_POST

import zentov_pay

_client = None
_client_lock = threading.Lock()


def get_client() -> zentov_pay.Client:
    """The one Client, created on first use. Client() reads auth_key.py from
    settings.WORKING_SPACE: created at import time, it would break every
    manage.py command on a machine without that file."""
    global _client
    if _client is None:
        with _client_lock:
            if _client is None:
                _client = zentov_pay.Client()
    return _client


def apply_callback(fields: dict[str, str]) -> None:
    """Your code: update the order fields["order_id"] to fields["status"].
    The service repeats callbacks, so applying one twice must change nothing."""


@csrf_exempt
@require_POST
def zentov_notify(request):
    client = get_client()  # a missing auth_key.py is a server error, not a bad callback
    try:
        # The raw body, decoded strictly: never request.POST or re-serialised JSON.
        body = request.body.decode("utf-8")
    except UnicodeDecodeError:
        return HttpResponseBadRequest("body is not UTF-8")
    signature = request.headers.get("X-Zentov-Signature", "")
    try:
        fields = client.verify_callback(body, signature)
    except RuntimeError:
        return HttpResponseBadRequest("bad callback")
    apply_callback(fields)
    return HttpResponse("ok")
