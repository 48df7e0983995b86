"""Settings of the example shop that takes payments through Zentov Pay.

Everything the shop writes (its SQLite database, and auth_key.py with the payment
credentials) lives in SHOP_DATA_DIR, by default ./var next to manage.py. run.py points
it at a temporary folder.
"""

import os
from pathlib import Path

BASE_DIR = Path(__file__).resolve().parent.parent
DATA_DIR = Path(os.environ.get("SHOP_DATA_DIR") or BASE_DIR / "var")
DATA_DIR.mkdir(parents=True, exist_ok=True)

SECRET_KEY = os.environ.get("DJANGO_SECRET_KEY", "django-insecure-example-shop-only-for-local-use")
DEBUG = os.environ.get("DJANGO_DEBUG", "1") == "1"
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "[::1]"]

INSTALLED_APPS = ["django.contrib.contenttypes", "zentov_pay_django", "shop"]  # the app links payments to orders through contenttypes

MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

ROOT_URLCONF = "shop_site.urls"
WSGI_APPLICATION = "shop_site.wsgi.application"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "APP_DIRS": True,
        "OPTIONS": {"context_processors": ["django.template.context_processors.request"]},
    }
]

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": DATA_DIR / "shop.sqlite3",
        # Writers queue up instead of failing with "database is locked" when two
        # callbacks (or a callback and a purchase) arrive at once.
        "OPTIONS": {"transaction_mode": "IMMEDIATE", "timeout": 10},
    }
}

DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"
USE_I18N = False
USE_TZ = True

# --- Zentov Pay -------------------------------------------------------------
# zentov_pay.Client() without arguments reads COMMUNITY_KEY and SPONSOR_KEY from
# WORKING_SPACE/auth_key.py. It must be a str (a pathlib.Path is ignored).
# `zentov-sandbox --write-auth-key DIR` writes that file for the local stand-in.
WORKING_SPACE = os.environ.get("ZENTOV_WORKING_SPACE") or str(DATA_DIR)

# How long one call to the payment service may take in all (ZENTOV_PAY["TIMEOUT"] below); every call
# the shop makes goes through the app, which holds it to that.
ZENTOV_PAY_TIMEOUT = float(os.environ.get("ZENTOV_PAY_TIMEOUT", "5"))

# The app's one setting: where the service sends its callbacks, and its time limit (the notify view is
# included at /zentov/ in shop_site/urls.py). run.py sets SHOP_URL to the port it serves.
SHOP_URL = os.environ.get("SHOP_URL", "http://127.0.0.1:8000").rstrip("/")
ZENTOV_PAY = {"NOTIFY_URL": SHOP_URL + "/zentov/notify/", "TIMEOUT": ZENTOV_PAY_TIMEOUT}

# Who receives the royalty share of a split payment.
ZENTOV_PAY_RECIPIENT = os.environ.get("ZENTOV_PAY_RECIPIENT", "artist@example.com")

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "handlers": {"console": {"class": "logging.StreamHandler"}},
    "loggers": {
        "shop": {"handlers": ["console"], "level": "INFO"},
        "zentov_pay_django": {"handlers": ["console"], "level": "INFO"},
    },
}
