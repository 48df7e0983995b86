"""The quickstart's shop: a Django project with one app, ``shop``, paid through zentov_pay_django."""

from pathlib import Path

BASE_DIR = Path(__file__).resolve().parent.parent

SECRET_KEY = "quickstart-only-not-secret"
DEBUG = True
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "testserver"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "zentov_pay_django",
    "shop",
]
MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",  # the Buy form carries its token; the notify view is exempt
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]
ROOT_URLCONF = "shopsite.urls"
TEMPLATES = [
    {"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True},
]
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": BASE_DIR / "shop.sqlite3",
    },
}
TIME_ZONE = "UTC"
USE_TZ = True
STATIC_URL = "static/"  # pytest-django's live_server needs it set
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

ZENTOV_PAY = {
    # The app's notify view, as the service will reach it: slash included.
    "NOTIFY_URL": "http://127.0.0.1:8000/zentov/notify/",
    # Development only: the stand-in of step 2 (`check --deploy` refuses it). Tests using the
    # stand-in's pytest fixture reach the fixture's own stand-in whatever this says.
    "BASE_URL": "http://127.0.0.1:8765",
}
WORKING_SPACE = str(BASE_DIR / "var")  # a str: the folder holding auth_key.py
