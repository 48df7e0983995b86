"""Settings for the type checkers' view of the shop (mypy's Django plugin loads them); never served."""

SECRET_KEY = "type-checking-only"
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "zentov_pay_django", "typed_shop"]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}}
ROOT_URLCONF = "typed_shop.urls"
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
USE_TZ = True
WORKING_SPACE = "/srv/shop/var"
ZENTOV_PAY = {"NOTIFY_URL": "https://shop.example.com/zentov/notify/"}
