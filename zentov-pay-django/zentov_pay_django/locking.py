"""A payment's row, locked until the transaction ends: how every change and every event claim takes turns.

On PostgreSQL ``select_for_update`` locks the row. SQLite has no row locks and
``select_for_update`` does nothing there, so the database's write lock is
taken first: a transaction that read first and wrote later would fail with
"database is locked" when another writer came between.
"""

from __future__ import annotations

from decimal import Decimal
from typing import NamedTuple

from django.db import connection, router, transaction

from .models import Payment


class Locked(NamedTuple):
    """What the decision needs of a locked payment, and no more."""
    pk: int
    state: str
    amount: Decimal
    currency: str
    paid_at: object
    contradictions: list  # what earlier contradicting reports said, as ``apply`` words it
    pay_status: int
    pay_status_text: str
    settle_status: int
    settle_status_text: str
    refund_status: int
    refund_status_text: str


_LOCK_SQLITE = f'UPDATE "{Payment._meta.db_table}" SET id = id WHERE 0'


def _write_lock_on_sqlite() -> None:
    if connection.vendor == "sqlite" and getattr(connection, "transaction_mode", None) not in ("IMMEDIATE", "EXCLUSIVE"):
        # A write takes SQLite's write lock for the rest of the transaction; reading first
        # and writing later would fail with "database is locked" when another writer came between.
        with connection.cursor() as cursor:
            cursor.execute(_LOCK_SQLITE)


def lock(**lookup) -> Locked | None:
    """Locks the payment ``lookup`` names until the transaction ends and reads it; None when there is none."""
    _write_lock_on_sqlite()
    rows = Payment.objects.select_for_update().filter(**lookup).order_by().values_list(*Locked._fields)
    for row in rows:
        return Locked(*row)
    return None


def lock_whole(pk: int) -> Payment | None:
    """Locks payment ``pk`` as ``lock`` does and reads the whole row (what receivers are given); None when gone."""
    _write_lock_on_sqlite()
    for payment in Payment.objects.select_for_update().filter(pk=pk).order_by():
        return payment
    return None


def caller_holds_transaction() -> bool:
    """Whether the caller holds a transaction open on the payments' database: an ``atomic()`` block (a test
    case's own blocks aside), or autocommit switched off (``set_autocommit(False)``, ``AUTOCOMMIT: False``).

    What must be committed before anything else sees it (a payment before the service is asked about it,
    a reopened event before its receivers run) cannot be done inside one.
    """
    conn = transaction.get_connection(router.db_for_write(Payment))
    blocks = conn.atomic_blocks
    if any(not getattr(block, "_from_testcase", False) for block in blocks):
        return True
    return not blocks and not conn.get_autocommit()
