"""Zentov Pay for Django: add "zentov_pay_django" to INSTALLED_APPS and include its URLs.

    from zentov_pay_django import start_payment, PaymentError
    payment = start_payment(Decimal("10.50"), "CNY", "shop@example.com", pay_mode="direct", return_url=...)

The names below are loaded on first use, so importing the package never needs
the app registry.
"""

from __future__ import annotations

from importlib.metadata import version as _version
from typing import TYPE_CHECKING, Any

__version__ = _version("zentov-pay-django")  # written once, in pyproject.toml
__all__ = ["PaymentError", "arefresh_on_return", "arefresh_payment", "astart_payment", "get_client",
           "refresh_on_return", "refresh_payment", "start_payment", "status_url"]

if TYPE_CHECKING:  # what __getattr__ below loads, for type checkers
    from .client import get_client
    from .payments import PaymentError, arefresh_payment, astart_payment, refresh_payment, start_payment
    from .returns import arefresh_on_return, refresh_on_return, status_url


def __getattr__(name: str) -> Any:
    if name == "get_client":
        from .client import get_client

        return get_client
    if name in ("arefresh_on_return", "refresh_on_return", "status_url"):
        from . import returns

        return getattr(returns, name)
    if name in __all__:
        from . import payments

        return getattr(payments, name)
    raise AttributeError(f"module 'zentov_pay_django' has no attribute {name!r}")
