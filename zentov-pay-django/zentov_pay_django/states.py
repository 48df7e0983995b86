"""The one table of a payment's states; everything else about states is derived from it.

Each state has a rank (how far along it is: a state replaces only one of a lower
rank, so a late or repeated callback never moves a payment back), a branch
(``ok`` for money that came in, ``not-ok`` for a payment that never got it),
whether it is final, and the status codes ``query_order`` reports for it.
"""

from __future__ import annotations

from typing import NamedTuple

from django.utils.translation import gettext_lazy as _


class StateInfo(NamedTuple):
    name: str
    label: str  # translated lazily: shown to payers and staff in the language active when rendered
    rank: int
    branch: str  # "", "ok" or "not-ok"
    final: bool
    codes: dict  # the status codes and texts a callback of this state sets on the Payment


def _codes(pay: int, pay_text: str, **more) -> dict:
    return {"pay_status": pay, "pay_status_text": pay_text, **more}


TABLE = (
    StateInfo("pending", _("Pending"), 0, "", False, _codes(0, "")),
    StateInfo("paid", _("Paid"), 1, "ok", False, _codes(1, "paid")),
    StateInfo("failed", _("Failed"), 1, "not-ok", True, _codes(2, "failed")),
    StateInfo("closed", _("Closed"), 1, "not-ok", True, _codes(3, "closed")),
    StateInfo("settled", _("Settled"), 2, "ok", False,
              _codes(1, "paid", settle_status=1, settle_status_text="settled")),
    StateInfo("refunded", _("Refunded"), 3, "ok", True,
              _codes(1, "paid", refund_status=1, refund_status_text="refunded")),
)
BY_NAME = {info.name: info for info in TABLE}
CHOICES = [(info.name, info.label) for info in TABLE]
INITIAL = TABLE[0].name
REACHABLE = tuple(info.name for info in TABLE[1:])  # what a callback may name; each has a signal
NOT_FINAL = tuple(info.name for info in TABLE if not info.final)
# query_order's pay_status codes and the state each names on its own
PAY_CODES = {info.codes["pay_status"]: info.name for info in TABLE if info.name in ("pending", "paid", "failed", "closed")}
ANOMALY = "anomaly"  # the event kind of a verified report that contradicts what is known


class Decision(NamedTuple):
    outcome: str  # "applied", "duplicate", "stale" or "anomaly"
    passed: tuple[str, ...] = ()  # the states announced, in order (applied only)
    skipped: tuple[str, ...] = ()  # states jumped over and not announced


def decide(current: str, incoming: str) -> Decision:
    """What a verified report of ``incoming`` does to a payment in ``current``.

    A report of an earlier state on the payment's own branch (``pending`` for a
    paid or a failed payment, ``paid`` for a settled one) is late: ``stale``.
    A report on the other branch than the payment's (paid after closed, failed
    after paid), or of another final state than the payment's (closed after
    failed), contradicts what is known: an anomaly, and nothing moves. A jump
    from pending over ``paid`` announces ``paid`` first when the payment still
    holds the money (``settled``), and not when it has already gone back
    (``refunded``): a receiver of ``paid`` must never ship a refunded payment.
    """
    now, new = BY_NAME[current], BY_NAME[incoming]
    if incoming == current:
        return Decision("duplicate")
    if new.rank < now.rank and new.branch in ("", now.branch):
        return Decision("stale")  # an earlier state on the payment's own way (a lagging pending): late, no contradiction
    if (now.branch and new.branch != now.branch) or (now.final and new.final):
        return Decision("anomaly")
    if now.final or new.rank <= now.rank:
        return Decision("stale")
    passed = [incoming]
    skipped = []
    if current == "pending" and new.rank > 1:
        (passed if incoming == "settled" else skipped).insert(0, "paid")
    return Decision("applied", tuple(passed), tuple(skipped))


def superseded(kind: str, current: str) -> bool:
    """Whether an event announcing ``kind`` is moot for a payment now in ``current`` (a refunded payment's paid)."""
    info = BY_NAME.get(kind)
    return info is not None and current != kind and BY_NAME[current].final and BY_NAME[current].rank > info.rank


def state_of_codes(pay_status: int, settle_status: int, refund_status: int) -> str | None:
    """The state ``query_order``'s codes name, or None when they are unknown or contradict each other."""
    if settle_status not in (0, 1) or refund_status not in (0, 1) or pay_status not in PAY_CODES:
        return None
    if refund_status or settle_status:
        if pay_status != 1:
            return None  # settled or refunded without having been paid
        return "refunded" if refund_status else "settled"
    return PAY_CODES[pay_status]
