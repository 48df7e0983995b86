"""Zentov Pay sandbox: a local stand-in of the hosted payment service for development.

Run it with ``python -m zentov_pay_sandbox`` (or ``zentov-sandbox``), or in-process::

    from zentov_pay_sandbox import Sandbox

    with Sandbox(db=":memory:", port=0, fast_retries=True) as sb:
        sb.base_url, sb.community_key, sb.sponsor_key
        sb.pay(order_id)
"""

from .sandbox import PortInUseError, Sandbox, write_auth_key
from .service import (
    PAY_STATUS_TEXT,
    REFUND_STATUS_TEXT,
    SETTLE_STATUS_TEXT,
    ApiError,
    body_signature,
    query_signature,
)

__all__ = [
    "ApiError",
    "PAY_STATUS_TEXT",
    "PortInUseError",
    "REFUND_STATUS_TEXT",
    "SETTLE_STATUS_TEXT",
    "Sandbox",
    "body_signature",
    "query_signature",
    "write_auth_key",
]
