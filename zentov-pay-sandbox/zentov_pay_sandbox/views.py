"""How orders and times are shown: the members of the API's answers, and times for people to read."""

from __future__ import annotations

from datetime import datetime, timezone
from typing import Mapping

from .states import PAY_STATUS_TEXT, REFUND_STATUS_TEXT, SETTLE_STATUS_TEXT, state_text


def _utc(ts: float | None, pattern: str) -> str | None:
    if ts is None:
        return None
    try:
        return datetime.fromtimestamp(ts, timezone.utc).strftime(pattern)
    except (OverflowError, OSError, ValueError):  # beyond the years a datetime holds
        return "never" if ts > 0 else "-"


def iso_time(ts: float | None) -> str | None:
    return _utc(ts, "%Y-%m-%dT%H:%M:%SZ")


def utc_text(ts: float | None) -> str:
    """A time for people to read, in UTC: '2025-12-12 15:20:09' ('-' for none)."""
    return _utc(ts, "%Y-%m-%d %H:%M:%S") or "-"


def order_view(row: Mapping) -> dict:
    """The members of the order-status answer, exactly."""
    return {
        "order_id": row["order_id"],
        "pay_status": row["pay_status"],
        "pay_status_text": PAY_STATUS_TEXT[row["pay_status"]],
        "settle_status": row["settle_status"],
        "settle_status_text": SETTLE_STATUS_TEXT[row["settle_status"]],
        "refund_status": row["refund_status"],
        "refund_status_text": REFUND_STATUS_TEXT[row["refund_status"]],
        "amount": row["amount"],
        "settle_amount": row["settle_amount"],
        "expired": "true" if row["expired"] else "false",
        "fail_reason": row["fail_reason"],
    }


def admin_view(row: Mapping) -> dict:
    """Everything the sandbox knows about an order (for the tools and tests)."""
    view = order_view(row)
    view.update(
        state=state_text(row),
        currency=row["currency"],
        pay_mode=row["pay_mode"],
        recipient_account=row["recipient_account"],
        royalty_rate=row["royalty_rate"],
        royalty_amount=row["royalty_amount"],
        notify_url=row["notify_url"],
        return_url=row["return_url"],
        created_at=row["created_at"],
        expires_at=row["expires_at"],
        updated_at=row["updated_at"],
    )
    return view
