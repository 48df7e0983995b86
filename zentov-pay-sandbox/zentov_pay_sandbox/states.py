"""The life of an order: its statuses, which verb may move it on from where it stands, and what each move changes.

Pure rules over an order's row (or a view of one); the service applies them in a
transaction (:meth:`Service.apply`).
"""

from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal, localcontext
from typing import Callable, Mapping

PAY_PENDING, PAY_PAID, PAY_FAILED, PAY_CLOSED = 0, 1, 2, 3
PAY_STATUS_TEXT = {PAY_PENDING: "pending", PAY_PAID: "paid", PAY_FAILED: "failed", PAY_CLOSED: "closed"}
SETTLE_NONE, SETTLE_DONE = 0, 1
SETTLE_STATUS_TEXT = {SETTLE_NONE: "unsettled", SETTLE_DONE: "settled"}
REFUND_NONE, REFUND_DONE = 0, 1
REFUND_STATUS_TEXT = {REFUND_NONE: "none", REFUND_DONE: "refunded"}


def money_text(value: Decimal) -> str:
    """Positional decimal text without trailing zeros: 9.450 -> '9.45', 9.0 -> '9'."""
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def _settled(order: Mapping) -> dict:
    amount = Decimal(order["amount"])
    with localcontext() as ctx:
        ctx.prec = 100
        royalty = amount * Decimal(order["royalty_rate"]) if order["pay_mode"] == "split" else Decimal(0)
        settle_amount = amount - royalty
    return {"settle_status": SETTLE_DONE, "settle_amount": money_text(settle_amount), "royalty_amount": money_text(royalty)}


@dataclass(frozen=True)
class Move:
    """One verb: when it is refused, the callback it sends and the columns it sets."""

    verb: str
    button: str
    help: str
    event: str = ""
    """The callback's status ('' for a verb that changes nothing, such as resend)."""
    default_reason: str = ""
    columns: Callable[[Mapping, str], dict] = lambda order, reason: {}
    takes_reason: bool = False

    def refusal(self, order: Mapping) -> str | None:
        return _REFUSALS[self.verb](order)


def _pending_only(what: str) -> Callable[[Mapping], str | None]:
    return lambda order: None if order["pay_status"] == PAY_PENDING else f"only a pending order can {what}"


def _settle_refusal(order: Mapping) -> str | None:
    if order["pay_status"] != PAY_PAID:
        return "only a paid order can be settled"
    if order["settle_status"] == SETTLE_DONE or order["refund_status"] == REFUND_DONE:
        return "an order is settled once, and never after a refund"
    return None


def _refund_refusal(order: Mapping) -> str | None:
    if order["pay_status"] != PAY_PAID:
        return "only a paid order can be refunded"
    if order["refund_status"] == REFUND_DONE:
        return "an order is refunded once"
    return None


_REFUSALS: dict[str, Callable[[Mapping], str | None]] = {
    "pay": _pending_only("be paid"),
    "fail": _pending_only("be failed"),
    "cancel": _pending_only("be cancelled"),
    "expire": _pending_only("expire"),
    "settle": _settle_refusal,
    "refund": _refund_refusal,
    "resend": lambda order: None,  # needs an earlier callback, which the service checks
}

MOVES: dict[str, Move] = {
    m.verb: m
    for m in (
        Move("pay", "Pay", "mark a pending order paid", "paid", columns=lambda o, r: {"pay_status": PAY_PAID}),
        Move(
            "fail", "Fail", "mark a pending order failed", "failed", "payer declined",
            lambda o, r: {"pay_status": PAY_FAILED, "fail_reason": r}, takes_reason=True,
        ),
        Move(
            "cancel", "Cancel", "close a pending order as cancelled", "closed", "cancelled by payer",
            lambda o, r: {"pay_status": PAY_CLOSED, "fail_reason": r}, takes_reason=True,
        ),
        Move(
            "expire", "Expire", "close a pending order as expired", "closed", "order expired",
            lambda o, r: {"pay_status": PAY_CLOSED, "fail_reason": r, "expired": 1},
        ),
        Move("settle", "Settle", "settle a paid order", "settled", columns=lambda o, r: _settled(o)),
        Move(
            "refund", "Refund", "refund a paid (or settled) order", "refunded",
            columns=lambda o, r: {"refund_status": REFUND_DONE}, takes_reason=True,
        ),
        Move("resend", "Resend last callback", "send the order's last callback again"),
    )
}
VERBS = tuple(MOVES)


def refusal(order: Mapping, verb: str) -> str | None:
    """Why `verb` cannot move the order on where it stands (None: it can)."""
    return MOVES[verb].refusal(order)


def moves(order: Mapping) -> list[str]:
    """The verbs that can move the order on from where it stands, in the order of VERBS (resend aside)."""
    return [verb for verb in VERBS if verb != "resend" and refusal(order, verb) is None]


def state_text(row: Mapping) -> str:
    """One word for where the order stands, as used in messages and listings."""
    if row["refund_status"] == REFUND_DONE:
        return "refunded"
    if row["settle_status"] == SETTLE_DONE:
        return "settled"
    text = PAY_STATUS_TEXT[row["pay_status"]]
    return text + " (expired)" if row["expired"] else text
