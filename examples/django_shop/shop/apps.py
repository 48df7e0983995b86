import socket

from django.apps import AppConfig
from django.conf import settings


class ShopConfig(AppConfig):
    name = "shop"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self) -> None:
        from . import receivers  # noqa: F401  (connects the payment signals)

        # zentov_pay talks to the service through urllib without a timeout of its own:
        # give every socket of this process one, unless the host already chose.
        if socket.getdefaulttimeout() is None:
            socket.setdefaulttimeout(settings.ZENTOV_PAY_TIMEOUT)
