"""Settings of the app's test project: SQLite by default, PostgreSQL when ZENTOV_TEST_PGHOST is set."""

import os
import tempfile

SECRET_KEY = "tests-only"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "testserver"]
USE_TZ = True
TIME_ZONE = "UTC"
ROOT_URLCONF = "test_urls"
STATIC_URL = "/static/"
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "zentov_pay_django",
]
MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
]
TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ]
        },
    }
]

if os.environ.get("ZENTOV_TEST_PGHOST"):
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "HOST": os.environ["ZENTOV_TEST_PGHOST"],  # a socket folder or 127.0.0.1
            "PORT": os.environ.get("ZENTOV_TEST_PGPORT", "5432"),
            "USER": os.environ.get("ZENTOV_TEST_PGUSER", "postgres"),
            "NAME": os.environ.get("ZENTOV_TEST_PGNAME", "zentov"),  # one per concurrent run
        }
    }
else:
    # A file, not SQLite's shared in-memory database: threads of one test then
    # wait for each other's write lock as separate processes would.
    _folder = tempfile.mkdtemp(prefix="zentov-django-tests-")
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.sqlite3",
            "NAME": os.path.join(_folder, "db.sqlite3"),
            "OPTIONS": {"timeout": 20},
            "TEST": {"NAME": os.path.join(_folder, "test.sqlite3")},
        }
    }

ZENTOV_PAY = {
    "NOTIFY_URL": "http://127.0.0.1:9/zentov/notify/",
    "COMMUNITY_KEY_ENV": "ZENTOV_TEST_COMMUNITY_KEY",
    "SPONSOR_KEY_ENV": "ZENTOV_TEST_SPONSOR_KEY",
}

# Django's tasks framework with django-tasks-db's database backend, where installed: its tables
# are made in the test database; TASKS itself is set only by the tests that deliver events
# through it, and by a worker process they start (ZENTOV_TEST_WORKER set).
import importlib.util  # noqa: E402

if importlib.util.find_spec("django_tasks_db") and (
        importlib.util.find_spec("django.tasks") or importlib.util.find_spec("django_tasks")):
    if importlib.util.find_spec("django.tasks") is None:
        INSTALLED_APPS.append("django_tasks")  # the backport, on Django 5.2
    INSTALLED_APPS.append("django_tasks_db")
    TASKS_DB = {"default": {"BACKEND": "django_tasks_db.DatabaseBackend", "QUEUES": ["default"]}}
    if os.environ.get("ZENTOV_TEST_WORKER"):
        TASKS = TASKS_DB
        DATABASES["default"]["NAME"] = os.environ["ZENTOV_TEST_WORKER_DB"]
        INSTALLED_APPS.append("worker_receivers.WorkerReceivers")
