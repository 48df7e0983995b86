"""CPU per applied callback: the app's notify view against a minimal hand-written view.

Both views get the same signed callback through Django's own WSGI handler (as a
server calls it, no test client) and move a pending payment to paid. The
minimal view does only the essential work: verify the signature, and in one
transaction write the receipt, read the payment locked, update its state and
write the event row. The app's view does all it does for real (receipt with
length and SHA-256, amount and currency checks, the decision, the event).
No receiver is connected, as in a shop whose handlers run elsewhere.

Each round times a batch of callbacks per view, in rotating order, on fresh
pending payments made before the batch; the figure is this process's CPU time
(a database server's own CPU is not in it), the median over rounds, and the
ratio is the median of per-round ratios with the 25th-75th percentile range.

    python bench/django_callbacks.py                          # SQLite (a file)
    python bench/django_callbacks.py --pghost /socket/dir     # PostgreSQL (user postgres, database zentov)

Needs Django, zentov_pay, zentov-pay-sandbox and zentov-pay-django installed
(the venvs of scripts/test-django.sh have them) and psycopg for PostgreSQL.
"""

from __future__ import annotations

import argparse
import gc
import io
import os
import sys
import tempfile
import time
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import quantiles  # noqa: E402

COMMUNITY_KEY, SPONSOR_KEY = "ck_bench", "sk_bench"


def configure(pghost: str | None, immediate: bool) -> str:
    import django
    from django.conf import settings

    if pghost:
        database = {"ENGINE": "django.db.backends.postgresql", "HOST": pghost, "USER": "postgres",
                    "NAME": os.environ.get("ZENTOV_BENCH_PGDATABASE", "zentov"), "CONN_MAX_AGE": None}
        label = "PostgreSQL"
    else:
        folder = tempfile.mkdtemp(prefix="zentov-bench-")
        database = {"ENGINE": "django.db.backends.sqlite3", "NAME": os.path.join(folder, "bench.sqlite3"),
                    "CONN_MAX_AGE": None, "OPTIONS": {"timeout": 20, **({"transaction_mode": "IMMEDIATE"} if immediate else {})}}
        label = "SQLite" + (" (IMMEDIATE)" if immediate else "")
    os.environ["ZENTOV_BENCH_COMMUNITY_KEY"], os.environ["ZENTOV_BENCH_SPONSOR_KEY"] = COMMUNITY_KEY, SPONSOR_KEY
    settings.configure(
        DEBUG=False, SECRET_KEY="bench", ALLOWED_HOSTS=["*"], USE_TZ=True, ROOT_URLCONF=__name__,
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "zentov_pay_django"],
        MIDDLEWARE=[], DATABASES={"default": database}, DEFAULT_AUTO_FIELD="django.db.models.BigAutoField",
        ZENTOV_PAY={"NOTIFY_URL": "https://shop.example/zentov/notify/", "COMMUNITY_KEY_ENV": "ZENTOV_BENCH_COMMUNITY_KEY",
                    "SPONSOR_KEY_ENV": "ZENTOV_BENCH_SPONSOR_KEY"},
        LOGGING_CONFIG=None,
    )
    django.setup()
    return label


def minimal_view(request):
    """The essential work of an applied callback, written by hand."""
    from django.db import transaction
    from django.http import HttpResponse
    from django.utils import timezone

    from zentov_pay_django.client import get_client
    from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

    body = request.body
    signature = request.headers.get("X-Zentov-Signature", "")
    fields = get_client().verify_callback(body.decode(), signature)
    order_id = fields["order_id"]
    with transaction.atomic():
        CallbackReceipt.objects.create(body=body, signature=signature, verified=True, order_id=order_id,
                                                 status=fields["status"], outcome="applied")  # SQLite: the lock
        pk, state = Payment.objects.select_for_update().filter(order_id=order_id).values_list("pk", "state").get()
        Payment.objects.filter(pk=pk).update(state="paid")
        PaymentEvent.objects.create(payment_id=pk, kind="paid", delivered_at=timezone.now())
    return HttpResponse("ok\n")


def _urls():
    from django.urls import include, path
    from django.views.decorators.csrf import csrf_exempt

    return [path("zentov/", include("zentov_pay_django.urls")), path("minimal/", csrf_exempt(minimal_view))]


def __getattr__(name):  # ROOT_URLCONF = this module; built once Django is set up
    if name == "urlpatterns":
        return _urls()
    raise AttributeError(name)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pghost", help="PostgreSQL socket folder or host (default: SQLite)")
    parser.add_argument("--immediate", action="store_true", help="SQLite with transaction_mode IMMEDIATE")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()
    label = configure(args.pghost, args.immediate)

    from django.core.handlers.wsgi import WSGIHandler
    from django.core.management import call_command
    from zentov_pay_sandbox.testing import sign_callback

    from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

    call_command("migrate", verbosity=0)
    handler = WSGIHandler()
    serial = [0]

    def prepare(n: int) -> list[dict]:
        environs = []
        payments = []
        for _ in range(n):
            serial[0] += 1
            order_id = f"ord_bench_{os.getpid()}_{serial[0]}"
            payments.append(Payment(order_id=order_id, amount=Decimal("10.5"), currency="CNY"))
            body = (f'{{"status":"paid","order_id":"{order_id}","amount":"10.5","currency":"CNY",'
                    f'"pay_mode":"split","settle_amount":"0","reason":"","expired":"false",'
                    f'"notify_id":"{order_id}-1"}}').encode()
            environs.append((body, sign_callback(body, SPONSOR_KEY)))
        Payment.objects.bulk_create(payments)
        return environs

    def run(path: str, prepared: list) -> float:
        statuses = []

        def start_response(status, headers, exc_info=None):
            statuses.append(status)

        environs = [{"REQUEST_METHOD": "POST", "PATH_INFO": path, "SERVER_NAME": "bench", "SERVER_PORT": "80",
                     "wsgi.url_scheme": "http", "wsgi.input": io.BytesIO(body), "CONTENT_LENGTH": str(len(body)),
                     "CONTENT_TYPE": "application/json", "HTTP_X_ZENTOV_SIGNATURE": signature}
                    for body, signature in prepared]
        gc.collect()
        gc.disable()
        start = time.process_time()
        for environ in environs:
            for _ in handler(environ, start_response):
                pass
        elapsed = time.process_time() - start
        gc.enable()
        assert statuses == ["200 OK"] * len(environs), statuses[:3]
        return elapsed / len(environs)

    variants = {"app": "/zentov/notify/", "minimal": "/minimal/"}
    run("/zentov/notify/", prepare(20))  # warm up both
    run("/minimal/", prepare(20))
    samples = {name: [] for name in variants}
    names = list(variants)
    for r in range(args.rounds):
        order = names[r % 2:] + names[:r % 2]
        for name in order:
            samples[name].append(run(variants[name], prepare(args.batch)))
    assert not Payment.objects.filter(state="pending").exists()
    assert CallbackReceipt.objects.filter(outcome="applied").count() == Payment.objects.count()
    assert PaymentEvent.objects.count() == Payment.objects.count()

    ratios = [a / m for a, m in zip(samples["app"], samples["minimal"])]
    lo, mid, hi = quantiles(ratios)
    print(f"== {label}, Django {__import__('django').__version__}, CPython {sys.version.split()[0]}:"
          f" {args.rounds} rounds of {args.batch} applied callbacks per view")
    for name in names:
        q = quantiles(samples[name])
        print(f"  {name:8s} {q[1] * 1e6:7.1f} us CPU per callback  [{q[0] * 1e6:.1f}-{q[2] * 1e6:.1f}]")
    print(f"  ratio app/minimal {mid:.2f}x  [{lo:.2f}-{hi:.2f}]   (target <= 1.30x)")


if __name__ == "__main__":
    main()
