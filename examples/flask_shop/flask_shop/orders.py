"""The shop's orders and what the payment service said of them, in one SQLite file.

Every change of an order's state goes through :meth:`Orders._move`, inside a
transaction that holds SQLite's write lock (``BEGIN IMMEDIATE``): forward only
(:data:`MOVES`), once. A callback's ``notify_id`` is stored in the transaction
that applies it, so a repeat finds it and changes nothing. Whatever contradicts
what the shop knows (a callback for an order it never opened, another amount, a
paid order said to have failed) raises :class:`Contradiction`: the caller logs it,
keeps it in ``callback_log`` and answers so that the service tries again later.
"""

from __future__ import annotations

import logging
import sqlite3
import time
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from pathlib import Path
from typing import Protocol

log = logging.getLogger(__name__)

OPENING = "opening"  # create_payment is under way
NOT_OPENED = "not opened"  # create_payment failed (the service may still have opened an order: see the README)
PENDING = "pending"  # the service opened an order; the payer may pay it

MOVES: dict[str, frozenset[str]] = {
    OPENING: frozenset({PENDING, NOT_OPENED}),
    PENDING: frozenset({"paid", "failed", "closed", "settled", "refunded"}),
    "paid": frozenset({"settled", "refunded"}),
    "settled": frozenset({"refunded"}),
}
"""Where an order may go from each state. Nothing else moves it, and nothing moves it back."""

RANK = {OPENING: 0, NOT_OPENED: 1, PENDING: 1, "paid": 2, "failed": 2, "closed": 2, "settled": 3, "refunded": 4}
"""How far on each state is: news of an earlier one (a late callback) changes nothing."""

PAY_STATES = {0: PENDING, 1: "paid", 2: "failed", 3: "closed"}
"""query_order's pay_status codes."""


class Contradiction(Exception):
    """Word from the service that contradicts what the shop knows: logged, kept, never applied."""


class Callback(Protocol):
    notify_id: str
    order_id: str
    status: str
    amount: str
    currency: str


class Answer(Protocol):
    """What query_order returns (zentov_pay.OrderStatus)."""

    order_id: str
    pay_status: int
    settle_status: int
    refund_status: int
    amount: str


@dataclass(frozen=True)
class Order:
    ref: str
    amount: str
    currency: str
    state: str
    order_id: str | None
    pay_url: str | None
    note: str


SCHEMA = """
CREATE TABLE IF NOT EXISTS orders (
    ref TEXT PRIMARY KEY, amount TEXT NOT NULL, currency TEXT NOT NULL, state TEXT NOT NULL,
    order_id TEXT UNIQUE, pay_url TEXT, note TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS notifications (
    notify_id TEXT PRIMARY KEY, ref TEXT NOT NULL, status TEXT NOT NULL, outcome TEXT NOT NULL, at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS callback_log (
    id INTEGER PRIMARY KEY, at REAL NOT NULL, body BLOB NOT NULL, signature TEXT NOT NULL, outcome TEXT NOT NULL
);
"""


def _same_amount(ours: str, theirs: str) -> bool:
    try:
        return Decimal(ours) == Decimal(theirs)
    except InvalidOperation:
        return False


def _answer_state(order_id: str, answer: Answer) -> str:
    """The state a query_order answer puts the order in; codes that cannot all be true raise Contradiction."""
    codes = (answer.pay_status, answer.settle_status, answer.refund_status)
    if answer.pay_status not in PAY_STATES or answer.settle_status not in (0, 1) or answer.refund_status not in (0, 1):
        raise Contradiction(f"query_order({order_id}) answered unknown codes (pay, settle, refund) = {codes}")
    if (answer.settle_status or answer.refund_status) and PAY_STATES[answer.pay_status] != "paid":
        raise Contradiction(f"query_order({order_id}) answered settled or refunded for an order not paid: {codes}")
    if answer.refund_status:
        return "refunded"
    if answer.settle_status:
        return "settled"
    return PAY_STATES[answer.pay_status]


class Orders:
    def __init__(self, path: str | Path) -> None:
        self.path = str(path)
        with self._transaction() as db:
            for statement in SCHEMA.split(";"):
                db.execute(statement)

    @contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        """One transaction holding the write lock from its start: concurrent callbacks queue here."""
        db = sqlite3.connect(self.path, isolation_level=None, timeout=30)
        db.row_factory = sqlite3.Row
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")
        finally:
            db.close()

    # -- the shop's side ------------------------------------------------------

    def new(self, amount: Decimal, currency: str) -> Order:
        ref = uuid.uuid4().hex[:16]
        with self._transaction() as db:
            db.execute(
                "INSERT INTO orders (ref, amount, currency, state, created_at) VALUES (?, ?, ?, ?, ?)",
                (ref, str(amount), currency, OPENING, time.time()),
            )
        return self._get(ref)

    def get(self, ref: str) -> Order | None:
        with self._transaction() as db:
            row = db.execute("SELECT * FROM orders WHERE ref = ?", (ref,)).fetchone()
        return None if row is None else Order(**{k: row[k] for k in Order.__dataclass_fields__})

    def _get(self, ref: str) -> Order:
        order = self.get(ref)
        assert order is not None
        return order

    def opened(self, ref: str, order_id: str, pay_url: str) -> None:
        """create_payment answered: the order is open at the service."""
        with self._transaction() as db:
            self._move(db, ref, PENDING, order_id=order_id, pay_url=pay_url)

    def not_opened(self, ref: str, reason: str) -> None:
        """create_payment failed; `reason` is kept on the order."""
        with self._transaction() as db:
            self._move(db, ref, NOT_OPENED, note=reason)

    # -- the service's word -----------------------------------------------------

    def apply_callback(self, callback: Callback) -> str:
        """Applies a verified callback once; returns what became of it ("paid", "duplicate", ...)."""
        with self._transaction() as db:
            if db.execute("SELECT 1 FROM notifications WHERE notify_id = ?", (callback.notify_id,)).fetchone():
                return "duplicate"
            row = db.execute("SELECT * FROM orders WHERE order_id = ?", (callback.order_id,)).fetchone()
            if row is None:
                raise Contradiction(f"callback {callback.notify_id} is for order {callback.order_id}, which this shop did not open")
            if not _same_amount(row["amount"], callback.amount) or row["currency"] != callback.currency:
                raise Contradiction(
                    f"callback {callback.notify_id} says {callback.amount} {callback.currency}"
                    f" for order {callback.order_id} of {row['amount']} {row['currency']}"
                )
            outcome = self._news(db, row, callback.status, f"callback {callback.notify_id}")
            db.execute(
                "INSERT INTO notifications (notify_id, ref, status, outcome, at) VALUES (?, ?, ?, ?, ?)",
                (callback.notify_id, row["ref"], callback.status, outcome, time.time()),
            )
        return outcome

    def apply_answer(self, ref: str, answer: Answer) -> Order:
        """Brings an open order up to a query_order answer that names it exactly (order id and amount)."""
        with self._transaction() as db:
            row = db.execute("SELECT * FROM orders WHERE ref = ?", (ref,)).fetchone()
            if row is None or row["order_id"] is None:
                raise LookupError(f"order {ref} has no order at the service")
            if answer.order_id != row["order_id"] or not _same_amount(row["amount"], answer.amount):
                raise Contradiction(
                    f"query_order({row['order_id']}) answered order {answer.order_id!r} of {answer.amount!r},"
                    f" not {row['amount']}"
                )
            self._news(db, row, _answer_state(row["order_id"], answer), "query_order")
        return self._get(ref)

    def log_callback(self, body: bytes, signature: str | None, outcome: str) -> None:
        """Every callback request leaves a row, whatever became of it."""
        with self._transaction() as db:
            db.execute(
                "INSERT INTO callback_log (at, body, signature, outcome) VALUES (?, ?, ?, ?)",
                (time.time(), body, signature or "", outcome),
            )

    def callback_log(self) -> list[tuple[bytes, str]]:
        with self._transaction() as db:
            return [(row["body"], row["outcome"]) for row in db.execute("SELECT * FROM callback_log ORDER BY id")]

    # -- the one place a state moves ----------------------------------------------

    def _news(self, db: sqlite3.Connection, row: sqlite3.Row, state: str, source: str) -> str:
        """Moves the order to `state` if that is forward; news of where it stands, or stood, changes nothing."""
        current = row["state"]
        if state == current:
            return f"already {state}"
        if state in RANK and RANK[state] < RANK[current]:
            log.info("%s: order %s is %s already; %s is old news", source, row["ref"], current, state)
            return f"late ({current} already)"
        self._move(db, row["ref"], state)
        return state

    def _move(self, db: sqlite3.Connection, ref: str, state: str, **columns: str) -> None:
        current = db.execute("SELECT state FROM orders WHERE ref = ?", (ref,)).fetchone()["state"]
        if state not in MOVES.get(current, ()):
            raise Contradiction(f"order {ref} is {current}; it cannot become {state}")
        assignments = ", ".join(f"{name} = ?" for name in ("state", *columns))
        db.execute(f"UPDATE orders SET {assignments} WHERE ref = ?", (state, *columns.values(), ref))
