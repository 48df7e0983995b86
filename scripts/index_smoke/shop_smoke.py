"""A shop's first paid order, from an installed zentov-pay-django, as a new
user would reach it: a throw-away Django project on SQLite, migrated and
checked by django-admin, the stand-in started with the `zentov-sandbox`
command, a payment started with `start_payment`, paid with `zentov-sandbox pay`,
and its signed callback received by the app's notify view behind a real WSGI
server on 127.0.0.1 until `payment_paid` is sent and the payment reads paid.

Run by the venv's python, with a PATH that holds no compiler (it checks).
Usage: python shop_smoke.py WORK_DIR"""

import atexit
import json
import os
import re
import shutil
import signal
import socketserver
import subprocess
import sys
import threading
import time
import urllib.request
from decimal import Decimal
from pathlib import Path
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

WORK = Path(sys.argv[1]).resolve()
BIN = Path(sys.executable).parent
DEADLINE = 60  # seconds any one wait may take: generous, for a loaded machine


def say(text: str) -> None:
    print(f"   {text}", flush=True)


# -- the environment: the installed distributions, and no compiler -------------
compilers = {name: shutil.which(name) for name in ("cc", "c++", "gcc", "g++", "clang", "clang++")}
assert not any(compilers.values()), f"a compiler is on PATH: {compilers}"
import zentov_pay  # noqa: E402  (after the check: importing needs no compiler either)
import zentov_pay_django  # noqa: E402
import zentov_pay_sandbox  # noqa: E402

for module in (zentov_pay, zentov_pay_django, zentov_pay_sandbox):
    assert Path(module.__file__).is_relative_to(Path(sys.prefix)), f"{module.__name__} from {module.__file__}"
say(f"no compiler on PATH ({os.environ['PATH']}); zentov_pay {zentov_pay.__version__} from "
    f"{Path(zentov_pay.__file__).name}, zentov_pay_django {zentov_pay_django.__version__}")

# -- the stand-in, as its command starts it ------------------------------------
keys = WORK / "keys"
standin = subprocess.Popen(
    [BIN / "zentov-sandbox", "serve", "--port", "0", "--db", str(WORK / "sandbox.sqlite3"), "--fast-retries",
     "--quiet", "--write-auth-key", str(keys)],
    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


@atexit.register  # whatever fails below
def stop_standin() -> None:
    if standin.poll() is None:
        standin.send_signal(signal.SIGTERM)
        standin.wait(timeout=DEADLINE)


banner = []
for line in standin.stdout:
    banner.append(line)
    if line.startswith("Press Ctrl+C") or len(banner) > 40:
        break
found = re.search(r"running at (http://127\.0\.0\.1:\d+)", "".join(banner))
assert found and (keys / "auth_key.py").is_file(), "the stand-in did not start:\n" + "".join(banner)
standin_url = found.group(1)
threading.Thread(target=standin.stdout.read, daemon=True).start()  # keep its pipe drained
os.environ["ZENTOV_PAY_BASE_URL"] = standin_url  # the export line it prints
say(f"zentov-sandbox serve: {standin_url}, keys in {keys}/auth_key.py")


# -- a WSGI server on 127.0.0.1, bound now so that the settings can name it ----
class Server(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, format, *args):
        pass


server = Server(("127.0.0.1", 0), QuietHandler)
shop_url = f"http://127.0.0.1:{server.server_port}"

# -- the project ---------------------------------------------------------------
project = WORK / "shop"
(project / "shopsite").mkdir(parents=True)
(project / "shopsite" / "__init__.py").write_text("")
(project / "shopsite" / "settings.py").write_text(f'''\
SECRET_KEY = "index-install smoke test, not a secret"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
INSTALLED_APPS = ["django.contrib.contenttypes", "zentov_pay_django", "shop"]
ROOT_URLCONF = "shopsite.urls"
DATABASES = {{"default": {{"ENGINE": "django.db.backends.sqlite3", "NAME": {str(project / "db.sqlite3")!r}}}}}
TEMPLATES = [{{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}}]
USE_TZ = True
STATIC_URL = "static/"
WORKING_SPACE = {str(keys)!r}
ZENTOV_PAY = {{"NOTIFY_URL": {shop_url + "/zentov/notify/"!r}}}
''')
(project / "shopsite" / "urls.py").write_text('''\
from django.urls import include, path

urlpatterns = [path("zentov/", include("zentov_pay_django.urls"))]
''')
# The shop's own app: its receiver connected in AppConfig.ready(), as the app's README says.
(project / "shop").mkdir()
(project / "shop" / "__init__.py").write_text("")
(project / "shop" / "apps.py").write_text('''\
from django.apps import AppConfig


class ShopConfig(AppConfig):
    name = "shop"

    def ready(self):
        from . import receivers  # noqa: F401
''')
(project / "shop" / "receivers.py").write_text('''\
import threading

from django.dispatch import receiver

from zentov_pay_django.signals import payment_paid

SHIPPED = {}  # reference -> threading.Event, set once the payment is paid
lock = threading.Lock()


def shipped(reference):
    with lock:
        return SHIPPED.setdefault(reference, threading.Event())


@receiver(payment_paid)
def ship(sender, payment, event, **kwargs):
    shipped(payment.reference).set()
''')
env = dict(os.environ, DJANGO_SETTINGS_MODULE="shopsite.settings", PYTHONPATH=str(project))
for command in (["migrate", "--no-input"], ["check"]):
    done = subprocess.run([BIN / "django-admin", *command], cwd=project, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"django-admin {' '.join(command)}:\n{done.stdout}{done.stderr}"
    applied = done.stdout.count("Applying zentov_pay_django.")
    said = (done.stdout + done.stderr).strip()
    say(f"django-admin {command[0]}: " + (f"{applied} migrations of zentov_pay_django applied" if applied
                                          else said.replace("\n", "\n   ")))
    assert command[0] != "check" or "no issues" in said, "a new project following the README has no issues"

# -- the shop serving, a receiver listening ------------------------------------
sys.path.insert(0, str(project))
os.environ["DJANGO_SETTINGS_MODULE"] = "shopsite.settings"
import django  # noqa: E402

django.setup()
from django.core.wsgi import get_wsgi_application  # noqa: E402
from django.template import Context, Template  # noqa: E402

from zentov_pay_django import start_payment, status_url  # noqa: E402
from zentov_pay_django.models import CallbackReceipt, Payment  # noqa: E402

from shop.receivers import shipped  # noqa: E402

server.set_app(get_wsgi_application())
threading.Thread(target=server.serve_forever, daemon=True).start()
say(f"the shop serves at {shop_url} (wsgiref, threads); notify view at {shop_url}/zentov/notify/")

try:
    started = time.monotonic()
    payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    assert payment.state == "pending" and payment.order_id and payment.pay_url.startswith(standin_url), payment
    say(f"start_payment(Decimal('10.50'), 'CNY', pay_mode='direct') -> {payment.order_id}, pay_url {payment.pay_url}")

    done = subprocess.run([BIN / "zentov-sandbox", "pay", payment.order_id, "--url", standin_url],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done
    say(f"zentov-sandbox pay {payment.order_id}: {done.stdout.splitlines()[0]}")

    assert shipped(payment.reference).wait(DEADLINE), "the shop's payment_paid receiver never ran"
    payment.refresh_from_db()
    assert payment.state == "paid", payment.state
    receipt = CallbackReceipt.objects.get(order_id=payment.order_id)
    assert receipt.outcome == CallbackReceipt.Outcome.APPLIED, receipt.outcome
    say(f"callback received and verified (receipt: {receipt.outcome}), the shop's payment_paid receiver ran, "
        f"payment {payment.state}, "
        f"{time.monotonic() - started:.2f} s after start_payment")

    with urllib.request.urlopen(shop_url + status_url(payment), timeout=DEADLINE) as reply:
        status = json.load(reply)
    assert status["state"] == "paid" and status["paid"] is True, status
    html = Template("{% load zentov_pay %}{% payment_status payment %}").render(Context({"payment": payment}))
    assert 'data-state="paid"' in html, html
    say(f"status URL answers {status['state']!r}; {{% payment_status %}} renders data-state=\"paid\"")
    assert Payment.objects.count() == 1
finally:
    server.shutdown()
    stop_standin()
print("   smoke test passed: migrate, start a payment, pay it on the stand-in, the signed callback, paid", flush=True)
