"""The service's signature computed the plain Python way, for tests to
compare the module and the stand-in with: HMAC-SHA-256 of the exact bytes,
in lower-case hex."""

from __future__ import annotations

import hashlib
import hmac

from scripted_service import SPONSOR_KEY


def sign(body: str | bytes, key: str = SPONSOR_KEY) -> str:
    """The signature of `body` (its UTF-8 bytes when a str) under `key`."""
    data = body.encode() if isinstance(body, str) else body
    return hmac.new(key.encode(), data, hashlib.sha256).hexdigest()
