"""Settings of the lean shop the soak run serves (bench/soak/soak.py starts it; nothing here is for production).

Everything comes from the environment soak.py sets:
SOAK_DB (postgresql | sqlite), SOAK_PGHOST / SOAK_PGNAME, SOAK_SQLITE (a file),
SOAK_QUEUE (db | rq | none), SOAK_REDIS_URL, SOAK_DATA (the folder with auth_key.py),
SOAK_SHOP_URL (where the stand-in sends callbacks), SOAK_SLOW_RATE / SOAK_SLOW_SECONDS /
SOAK_RAISE_RATE (how often a receiver is slow, or raises).
"""

import os

SECRET_KEY = "soak-only-not-secret"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
USE_TZ = True
TIME_ZONE = "UTC"
ROOT_URLCONF = "soakshop.urls"
WSGI_APPLICATION = "soakshop.wsgi.application"
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
MIDDLEWARE = ["django.middleware.common.CommonMiddleware"]
TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}]

INSTALLED_APPS = ["django.contrib.contenttypes", "zentov_pay_django", "soakshop"]

DB = os.environ.get("SOAK_DB", "postgresql")
if DB == "postgresql":
    DATABASES = {"default": {
        "ENGINE": "django.db.backends.postgresql", "HOST": os.environ["SOAK_PGHOST"], "USER": "postgres",
        "NAME": os.environ.get("SOAK_PGNAME", "soak"), "CONN_MAX_AGE": 60,
    }}
else:
    # What the app's README and example shop recommend: every transaction takes the write lock first
    # (IMMEDIATE), and a writer waits for it instead of failing at once. WAL is set by soak.py on the file.
    DATABASES = {"default": {
        "ENGINE": "django.db.backends.sqlite3", "NAME": os.environ["SOAK_SQLITE"],
        "OPTIONS": {"transaction_mode": "IMMEDIATE", "timeout": 10,
                    "init_command": "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"},
    }}

QUEUE = os.environ.get("SOAK_QUEUE", "none")
if QUEUE == "db":
    INSTALLED_APPS += ["django_tasks_db"]
    TASKS = {"default": {"BACKEND": "django_tasks_db.DatabaseBackend", "QUEUES": ["default"]}}
elif QUEUE == "rq":
    INSTALLED_APPS += ["django_rq", "django_tasks_rq"]
    RQ_QUEUES = {"default": {"URL": os.environ.get("SOAK_REDIS_URL", "redis://127.0.0.1:6379/0")}}
    TASKS = {"default": {"BACKEND": "django_tasks_rq.RQBackend", "QUEUES": ["default"]}}
try:  # Django 5.2: the backport
    import django.tasks  # noqa: F401
except ImportError:
    if QUEUE != "none":
        INSTALLED_APPS += ["django_tasks"]

WORKING_SPACE = os.environ["SOAK_DATA"]
SHOP_URL = os.environ.get("SOAK_SHOP_URL", "http://127.0.0.1:8000").rstrip("/")
# A short TIMEOUT keeps the run short: a payment whose web worker was killed inside start_payment is failed
# by zentov_pay_sync once no start_payment can still wait for it (2 * TIMEOUT + 60 s), and the run waits for
# that. The stand-in's delays (soak.py's faults) stay below it.
ZENTOV_PAY = {"NOTIFY_URL": SHOP_URL + "/zentov/notify/", "TIMEOUT": 2}

SLOW_RATE = float(os.environ.get("SOAK_SLOW_RATE", "0"))
SLOW_SECONDS = float(os.environ.get("SOAK_SLOW_SECONDS", "2"))
RAISE_RATE = float(os.environ.get("SOAK_RAISE_RATE", "0"))

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {"plain": {"format": "%(asctime)s %(process)d %(name)s %(levelname)s %(message)s"}},
    "handlers": {"console": {"class": "logging.StreamHandler", "formatter": "plain"}},
    "loggers": {"zentov_pay_django": {"handlers": ["console"], "level": "WARNING"},
                "django.request": {"handlers": ["console"], "level": "ERROR"}},
}
