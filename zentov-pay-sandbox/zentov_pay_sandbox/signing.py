"""What the service signs and how: the query signature and a callback body's signature.

Standard library only, so that ``zentov_pay_sandbox.testing`` can sign callbacks in
a project that does not install the server's dependencies.
"""

from __future__ import annotations

import hashlib
import hmac

SIGNATURE_HEADER = "X-Zentov-Signature"
"""The header that carries a callback's signature."""


def query_signature(sponsor_key: str, community_key: str, timestamp: str, nonce: str, order_id: str) -> str:
    """The signature an order-status query must carry: hex HMAC-SHA256 of the four fields in a row."""
    message = (community_key + timestamp + nonce + order_id).encode("utf-8")
    return hmac.new(sponsor_key.encode("utf-8"), message, hashlib.sha256).hexdigest()


def body_signature(sponsor_key: str, body: bytes) -> str:
    """The signature of a callback: lower-case hex HMAC-SHA256 of the exact body bytes."""
    return hmac.new(sponsor_key.encode("utf-8"), body, hashlib.sha256).hexdigest()


def wrong_signature(body: bytes) -> str:
    """A well-formed signature of `body` under a key nobody has (the bad-signature fault)."""
    return body_signature("not-the-sponsor-key", body)
