"""Zentov Pay for Django: add "zentov_pay_django" to INSTALLED_APPS and include its URLs.

    from zentov_pay_django import start_payment, PaymentError
    payment = start_payment(Decimal("10.50"), "CNY", "artist@example.com", return_url=...)

The names below are loaded on first use, so importing the package never needs
the app registry.
"""

from __future__ import annotations

from importlib.metadata import version as _version

__version__ = _version("zentov-pay-django")  # written once, in pyproject.toml
__all__ = ["PaymentError", "arefresh_payment", "astart_payment", "get_client", "refresh_payment", "start_payment"]


def __getattr__(name: str):
    if name == "get_client":
        from .client import get_client

        return get_client
    if name in __all__:
        from . import payments

        return getattr(payments, name)
    raise AttributeError(f"module 'zentov_pay_django' has no attribute {name!r}")
