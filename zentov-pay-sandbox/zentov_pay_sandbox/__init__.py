"""Zentov Pay sandbox: a local stand-in of the hosted payment service for development.

Run it with ``python -m zentov_pay_sandbox`` (or ``zentov-sandbox``), or in-process::

    from zentov_pay_sandbox import Sandbox

    with Sandbox(db=":memory:", port=0, fast_retries=True) as sb:
        sb.base_url, sb.community_key, sb.sponsor_key
        sb.pay(order_id)

Names are imported on first use, so that ``zentov_pay_sandbox.testing`` and the pytest
plugin load without Flask and waitress (a project with pytest but without the sandbox extra must
still be able to start pytest).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

_WHERE = {
    "ApiError": "checks",
    "PAY_STATUS_TEXT": "states",
    "REFUND_STATUS_TEXT": "states",
    "SETTLE_STATUS_TEXT": "states",
    "body_signature": "signing",
    "query_signature": "signing",
    "Faults": "faults",
    "PortInUseError": "sandbox",
    "Sandbox": "sandbox",
    "write_auth_key": "sandbox",
    "callback_headers": "testing",
    "callback_text": "testing",
    "make_callback": "testing",
    "sign_callback": "testing",
}

__all__ = [
    "PAY_STATUS_TEXT",
    "REFUND_STATUS_TEXT",
    "SETTLE_STATUS_TEXT",
    "ApiError",
    "Faults",
    "PortInUseError",
    "Sandbox",
    "body_signature",
    "callback_headers",
    "callback_text",
    "make_callback",
    "query_signature",
    "sign_callback",
    "write_auth_key",
]

if TYPE_CHECKING:
    from .faults import Faults
    from .sandbox import PortInUseError, Sandbox, write_auth_key
    from .checks import ApiError
    from .signing import body_signature, query_signature
    from .states import PAY_STATUS_TEXT, REFUND_STATUS_TEXT, SETTLE_STATUS_TEXT
    from .testing import callback_headers, callback_text, make_callback, sign_callback


def __getattr__(name: str) -> Any:
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
