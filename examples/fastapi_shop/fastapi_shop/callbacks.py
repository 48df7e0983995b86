"""Reading one payment callback: everything the service's POST asks of a receiver, in one place.

1. The signature is in the header ``X-Zentov-Signature`` (lower-case hex
   HMAC-SHA-256 of the body under the sponsor key).
2. The body is verified as the bytes that arrived: decode them strictly as UTF-8
   and hand that text to ``verify_callback`` (it takes ``str``, not ``bytes``).
   Never verify a parsed and re-serialised body, never the framework's form or
   JSON view of it: one byte of difference and the signature no longer matches.
   Bytes that are not UTF-8 are a bad request, like a wrong signature.
3. ``notify_id`` names one change of one order. The service sends it again after a
   lost answer, on ``resend``, and sometimes twice on purpose: handle each
   ``notify_id`` once, and answer 2xx to a repeat too, or it keeps coming.
   ``verify_callback`` does not return ``notify_id`` (nor ``currency``): they are
   read from the same body once its signature has been checked.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Protocol

SIGNATURE_HEADER = "X-Zentov-Signature"
REQUIRED = ("notify_id", "order_id", "status", "amount", "currency")


class Verifier(Protocol):
    def verify_callback(self, body: str, signature: str) -> dict[str, str]: ...


class BadCallback(Exception):
    """Not a callback of the service (unsigned, forged, not UTF-8, incomplete): answer 400."""


@dataclass(frozen=True)
class Callback:
    notify_id: str
    order_id: str
    status: str
    amount: str
    currency: str
    reason: str


def read_callback(client: Verifier, body: bytes, signature: str | None) -> Callback:
    """The callback that `body` (the raw request body) carries, once its signature is checked."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise BadCallback("the body is not UTF-8") from None
    try:
        fields = client.verify_callback(text, signature or "")
    except RuntimeError as exc:  # "Invalid callback signature", "Invalid JSON body: ..."
        raise BadCallback(str(exc)) from None
    signed = json.loads(text)  # valid JSON: verify_callback has parsed it already
    if not isinstance(signed, dict):
        raise BadCallback("the callback is not a JSON object")
    members = {**fields, "notify_id": signed.get("notify_id"), "currency": signed.get("currency")}
    missing = [name for name in REQUIRED if not isinstance(members.get(name), str) or not members[name]]
    if missing:
        raise BadCallback(f"the callback lacks {', '.join(missing)}")
    return Callback(
        notify_id=members["notify_id"],
        order_id=members["order_id"],
        status=members["status"],
        amount=members["amount"],
        currency=members["currency"],
        reason=members.get("reason", ""),
    )
