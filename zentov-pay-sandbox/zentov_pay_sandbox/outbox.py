"""The callback queue in the database: deliveries waiting to go out, and every attempt made.

The service puts a delivery in (:meth:`Outbox.enqueue`) when an order changes;
the delivery worker takes due ones out, records each attempt and schedules the
retries; the tools and the dashboard read the deliveries back.
"""

from __future__ import annotations

import sqlite3
import threading
from enum import StrEnum
from typing import Callable

from .clock import Clock
from .faults import Mark, split_marks
from .store import Store

_JOIN = " FROM deliveries d JOIN notifications n ON n.id = d.notification_id"


class DeliveryState(StrEnum):
    """Where one delivery of a callback stands, as stored with it."""

    PENDING = "pending"
    """Waiting for its first attempt or its next retry (or in flight now)."""
    DELIVERED = "delivered"
    """The receiver answered 2xx."""
    FAILED = "failed"
    """Given up: every attempt failed, or the URL cannot be sent to."""


_PENDING = f"d.state = '{DeliveryState.PENDING}'"


def _held(d: str) -> str:
    """Whether delivery `d` is held back by the late-callbacks fault and not yet due:
    it does not hold up its order's later ones."""
    return (
        f"({d}.attempts = 0 AND {d}.in_flight = 0 AND (',' || {d}.fault || ',') LIKE '%,{Mark.LATE},%'"
        f" AND {d}.next_attempt_at > :now)"
    )


_HELD = _held("d")

# Whether d heads its order: no older pending delivery of the order is in its way. An
# order's callbacks go out one at a time and in the order it changed, so only heads are
# ever sent. The partial index deliveries_heads (the pending rows, by order) answers it
# in one probe; with deliveries_due giving the due rows in time order, a claim reads
# the due rows until it has found its heads, and never a fixed window of them.
_HEAD = (
    f"NOT EXISTS (SELECT 1 FROM deliveries e WHERE e.order_id = d.order_id AND e.state = '{DeliveryState.PENDING}'"
    f" AND e.id < d.id AND NOT {_held('e')})"
)


class Outbox:
    """Deliveries of the signed callbacks, with their retry schedule, on top of a :class:`Store`."""

    def __init__(
        self, store: Store, max_attempts: int, retry_delay: Callable[[int], float], clock: Clock, owner: str = ""
    ) -> None:
        self.store = store
        self.clock = clock
        self.max_attempts = max_attempts
        self.retry_delay = retry_delay  # attempts made -> seconds to wait before the next one
        self.owner = owner
        """Who claims deliveries through this outbox (a serving sandbox's instance id)."""
        self.changed = threading.Condition()
        """Notified after each attempt is recorded (for whoever waits for deliveries to end)."""

    # -- filled by the service, inside its transaction -----------------------

    def enqueue(
        self,
        conn: sqlite3.Connection,
        notification_id: int,
        order_id: str,
        url: str,
        at: float | None = None,
        fault: str = "",
    ) -> None:
        now = self.clock.time()
        conn.execute(
            "INSERT INTO deliveries (notification_id, order_id, url, next_attempt_at, created_at, fault)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (notification_id, order_id, url, now if at is None else at, now, fault),
        )

    def has_held(self, conn: sqlite3.Connection, order_id: str) -> bool:
        """Whether a callback of the order is being held back by the late-callbacks fault."""
        row = conn.execute(
            f"SELECT 1 FROM deliveries d WHERE d.order_id = :order AND {_PENDING} AND {_HELD} LIMIT 1",
            {"order": order_id, "now": self.clock.time()},
        ).fetchone()
        return row is not None

    # -- emptied by the delivery worker --------------------------------------

    def claim_due(self, limit: int) -> tuple[list[dict], bool]:
        """Marks due deliveries as in flight, each the head of its order, the longest due first.

        An order's callbacks go out one at a time and in the order it changed:
        a delivery waiting for its retry holds back the order's later ones, and
        only those; every other order's head is claimable whatever that one
        holds. Only a callback held back on purpose by the late-callbacks fault
        is passed over. Returns the claimed deliveries, and whether more are due
        now (so that the caller can hand them to another sender).
        """
        now = self.clock.time()
        with self.store.tx() as conn:
            rows = conn.execute(
                "SELECT d.id, d.url, d.attempts, d.fault, d.order_id, n.status, n.body, n.signature" + _JOIN
                + f" WHERE {_PENDING} AND d.next_attempt_at <= :now AND d.in_flight = 0 AND {_HEAD}"
                " ORDER BY d.next_attempt_at, d.id LIMIT :limit",
                {"now": now, "limit": limit + 1},
            ).fetchall()
            claimed = rows[:limit]
            for row in claimed:
                conn.execute(
                    "UPDATE deliveries SET in_flight = 1, claimed_by = ? WHERE id = ?", (self.owner, row["id"])
                )
            return [dict(row) for row in claimed], len(rows) > limit

    def next_due(self) -> float | None:
        """When the next delivery can be claimed: the earliest due time of a waiting head,
        or of a held-back callback (it heads its order again once due); None when none waits.

        Deliveries behind a head never count: they cannot go before it, so
        waking for them would only spin.
        """
        with self.store.read() as conn:
            row = conn.execute(
                f"SELECT d.next_attempt_at FROM deliveries d WHERE {_PENDING} AND d.in_flight = 0"
                f" AND ({_HEAD} OR {_HELD}) ORDER BY d.next_attempt_at LIMIT 1",
                {"now": self.clock.time()},
            ).fetchone()
        return None if row is None else row[0]

    def record_attempt(
        self, delivery_id: int, started: float, http_status: int | None, error: str, response: str, final: bool = False
    ) -> str:
        """Stores one attempt and decides what follows; returns the delivery's new state.

        `final`: the attempt failed in a way no retry can mend (a URL that cannot be
        sent to), so the delivery fails at once.
        """
        now = self.clock.time()
        with self.store.tx() as conn:
            row = conn.execute("SELECT attempts FROM deliveries WHERE id = ?", (delivery_id,)).fetchone()
            number = row["attempts"] + 1
            conn.execute(
                "INSERT INTO attempts (delivery_id, number, at, http_status, error, response, duration_ms)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                (delivery_id, number, started, http_status, error, response, int((now - started) * 1000)),
            )
            if http_status is not None and 200 <= http_status < 300:
                state, next_at, finished = DeliveryState.DELIVERED, None, now
            elif final or number >= self.max_attempts:
                state, next_at, finished = DeliveryState.FAILED, None, now
            else:
                state, next_at, finished = DeliveryState.PENDING, now + self.retry_delay(number), None
            conn.execute(
                "UPDATE deliveries SET attempts = ?, state = ?, next_attempt_at = ?, finished_at = ?, in_flight = 0,"
                " claimed_by = NULL WHERE id = ?",
                (number, str(state), next_at, finished, delivery_id),
            )
            self._release_held(conn, delivery_id, now)
        with self.changed:
            self.changed.notify_all()
        return state

    @staticmethod
    def _release_held(conn: sqlite3.Connection, delivery_id: int, now: float) -> None:
        """Once a later callback of an order has gone out, its held-back earlier ones go too."""
        row = conn.execute("SELECT order_id, fault FROM deliveries WHERE id = ?", (delivery_id,)).fetchone()
        if Mark.LATE in split_marks(row["fault"]):
            return
        conn.execute(
            f"UPDATE deliveries AS d SET next_attempt_at = :now WHERE d.order_id = :order AND d.id < :id"
            f" AND {_PENDING} AND {_HELD}",
            {"now": now, "order": row["order_id"], "id": delivery_id},
        )

    def release_claims(self, everyone: bool = False) -> int:
        """Hands back this owner's deliveries left in flight (by a stop), so that they go out again.

        `everyone`: every claim, whoever made it; only for the one sandbox that
        serves the database, when it starts (any other claimant has gone).
        Returns how many were handed back.
        """
        with self.store.tx() as conn:
            if everyone:
                cur = conn.execute("UPDATE deliveries SET in_flight = 0, claimed_by = NULL WHERE in_flight = 1")
            else:
                cur = conn.execute(
                    "UPDATE deliveries SET in_flight = 0, claimed_by = NULL WHERE in_flight = 1 AND claimed_by = ?",
                    (self.owner,),
                )
        return cur.rowcount

    # -- read by the tools and the dashboard ---------------------------------

    def deliveries(self, order_id: str | None = None) -> list[dict]:
        """Every delivery (of one order, or all), oldest first, each with its attempts."""
        where, args = ("", ()) if order_id is None else (" WHERE d.order_id = ?", (order_id,))
        with self.store.read() as conn:
            rows = conn.execute(
                "SELECT d.*, n.status AS event, n.body, n.signature" + _JOIN + where + " ORDER BY d.id",
                args,
            ).fetchall()
            attempts: dict[int, list[dict]] = {}
            for a in conn.execute(
                "SELECT * FROM attempts WHERE delivery_id IN (SELECT d.id" + _JOIN + where + ")"
                " ORDER BY delivery_id, number",
                args,
            ):
                attempts.setdefault(a["delivery_id"], []).append(
                    {
                        "number": a["number"],
                        "at": a["at"],
                        "http_status": a["http_status"],
                        "error": a["error"],
                        "response": a["response"],
                        "duration_ms": a["duration_ms"],
                    }
                )
        return [
            {
                "id": r["id"],
                "order_id": r["order_id"],
                "event": r["event"],
                "url": r["url"],
                "state": r["state"],
                "attempts": attempts.get(r["id"], []),
                "next_attempt_at": r["next_attempt_at"] if r["state"] == DeliveryState.PENDING else None,
                "fault": r["fault"],
                "created_at": r["created_at"],
                "finished_at": r["finished_at"],
                "body": bytes(r["body"]).decode("utf-8"),
                "signature": r["signature"],
            }
            for r in rows
        ]
