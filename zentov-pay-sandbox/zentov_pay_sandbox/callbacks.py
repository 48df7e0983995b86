"""What a callback says: its members, in the order the service writes them, and its bytes.

The service composes every callback it sends here, and so do the testing helpers
(:func:`zentov_pay_sandbox.testing.callback_text`), so that a test's callback is
byte for byte what the service would send. Standard library only.
"""

from __future__ import annotations

import json
from typing import Mapping

MEMBERS = ("status", "order_id", "amount", "currency", "pay_mode", "settle_amount", "reason", "expired", "notify_id")
"""The members of every callback, in the order they are written. Every value is a string."""


def callback_payload(
    *,
    status: str,
    order_id: str,
    amount: str,
    currency: str,
    pay_mode: str,
    settle_amount: str,
    reason: str,
    expired: bool | str,
    sequence: int | None = None,
    notify_id: str | None = None,
) -> dict[str, str]:
    """The members of a callback. `notify_id` defaults to ``<order_id>-<sequence>`` (sequence 1 if none)."""
    if notify_id is None:
        notify_id = f"{order_id}-{1 if sequence is None else sequence}"
    if isinstance(expired, bool):
        expired = "true" if expired else "false"
    given = locals()  # the keyword arguments are the members, by name; MEMBERS gives their order
    return {name: given[name] for name in MEMBERS}


def callback_body(payload: Mapping[str, str]) -> bytes:
    """The bytes of a callback as the service sends them: compact UTF-8 JSON, no \\u escapes."""
    return json.dumps(dict(payload), ensure_ascii=False, separators=(",", ":")).encode("utf-8")
