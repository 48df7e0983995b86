"""Settings the documentation is built and its examples run with: the quickstart's shop, with its
database and auth_key.py in a throw-away folder (the harness fills in the stand-in's keys)."""

import tempfile
from pathlib import Path

from shopsite.settings import *

WORK = Path(tempfile.mkdtemp(prefix="zentov-docs-"))
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": WORK / "shop.sqlite3",
                         "OPTIONS": {"transaction_mode": "IMMEDIATE", "timeout": 20}}}
WORKING_SPACE = str(WORK)
# The app's and Django's warnings (a refused callback, a 503) are what some examples show on purpose: kept
# out of the build's output.
LOGGING = {"version": 1, "disable_existing_loggers": False, "handlers": {"null": {"class": "logging.NullHandler"}},
           "root": {"handlers": ["null"]}, "loggers": {"django": {"handlers": ["null"], "propagate": False}}}
# The admin, for the example of the payments inline on a shop's order (reference/models.md).
INSTALLED_APPS = [*INSTALLED_APPS, "django.contrib.auth", "django.contrib.admin", "django.contrib.messages",
                  "django.contrib.sessions"]
