"""The callback queue in the database: deliveries waiting to go out, and every attempt made.

The service puts a delivery in (:meth:`Outbox.enqueue`) when an order changes;
the delivery worker takes due ones out, records each attempt and schedules the
retries; the tools and the dashboard read the deliveries back.
"""

from __future__ import annotations

import sqlite3
from typing import Callable

from .clock import Clock
from .faults import Mark, split_marks
from .store import Store

_JOIN = " FROM deliveries d JOIN notifications n ON n.id = d.notification_id"

# Deliveries held back by the late-callbacks fault and not yet due: any order's, then one order's.
_HELD_ANY = (
    "SELECT d.id" + _JOIN + " WHERE d.state = 'pending' AND d.attempts = 0 AND d.in_flight = 0"
    f" AND (',' || d.fault || ',') LIKE '%,{Mark.LATE},%' AND d.next_attempt_at > ?"
)
_HELD = _HELD_ANY.replace("WHERE", "WHERE n.order_id = ? AND", 1)


class Outbox:
    """Deliveries of the signed callbacks, with their retry schedule, on top of a :class:`Store`."""

    def __init__(self, store: Store, max_attempts: int, retry_delay: Callable[[int], float], clock: Clock) -> None:
        self.store = store
        self.clock = clock
        self.max_attempts = max_attempts
        self.retry_delay = retry_delay  # attempts made -> seconds to wait before the next one

    # -- filled by the service, inside its transaction -----------------------

    def enqueue(
        self,
        conn: sqlite3.Connection, notification_id: int, url: str, at: float | None = None, fault: str = ""
    ) -> None:
        now = self.clock.time()
        conn.execute(
            "INSERT INTO deliveries (notification_id, url, next_attempt_at, created_at, fault) VALUES (?, ?, ?, ?, ?)",
            (notification_id, url, now if at is None else at, now, fault),
        )

    def has_held(self, conn: sqlite3.Connection, order_id: str) -> bool:
        """Whether a callback of the order is being held back by the late-callbacks fault."""
        return conn.execute(_HELD, (order_id, self.clock.time())).fetchone() is not None

    # -- emptied by the delivery worker --------------------------------------

    def claim_due(self, limit: int) -> list[dict]:
        """Marks due deliveries as in flight, oldest first, each the oldest pending one of its order.

        An order's callbacks go out one at a time and in the order it changed:
        a delivery waiting for its retry holds back the order's later ones.
        Only a callback held back on purpose by the late-callbacks fault is
        passed over.
        """
        now = self.clock.time()
        with self.store.tx() as conn:
            heads = dict(
                conn.execute(
                    "SELECT n.order_id, MIN(d.id)" + _JOIN + " WHERE d.state = 'pending' AND d.id NOT IN ("
                    + _HELD_ANY + ") GROUP BY n.order_id",
                    (now,),
                ).fetchall()
            )
            rows = conn.execute(
                "SELECT d.id, d.url, d.attempts, d.fault, n.order_id, n.status, n.body, n.signature" + _JOIN
                + " WHERE d.state = 'pending' AND d.in_flight = 0 AND d.next_attempt_at <= ?"
                " ORDER BY d.id LIMIT ?",
                (now, limit * 4),
            ).fetchall()
            claimed = []
            for row in rows:
                if heads.get(row["order_id"]) != row["id"] or len(claimed) >= limit:
                    continue
                conn.execute("UPDATE deliveries SET in_flight = 1 WHERE id = ?", (row["id"],))
                claimed.append(dict(row))
            return claimed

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
                state, next_at, finished = "delivered", None, now
            elif final or number >= self.max_attempts:
                state, next_at, finished = "failed", None, now
            else:
                state, next_at, finished = "pending", now + self.retry_delay(number), None
            conn.execute(
                "UPDATE deliveries SET attempts = ?, state = ?, next_attempt_at = ?, finished_at = ?, in_flight = 0"
                " WHERE id = ?",
                (number, state, next_at, finished, delivery_id),
            )
            self._release_held(conn, delivery_id, now)
        return state

    @staticmethod
    def _release_held(conn: sqlite3.Connection, delivery_id: int, now: float) -> None:
        """Once a later callback of an order has gone out, its held-back earlier ones go too."""
        row = conn.execute("SELECT n.order_id, d.fault" + _JOIN + " WHERE d.id = ?", (delivery_id,)).fetchone()
        if Mark.LATE in split_marks(row["fault"]):
            return
        held = [r["id"] for r in conn.execute(_HELD, (row["order_id"], now)) if r["id"] < delivery_id]
        for held_id in held:
            conn.execute("UPDATE deliveries SET next_attempt_at = ? WHERE id = ?", (now, held_id))

    def release_claims(self) -> None:
        """Hands back deliveries left in flight (by a stop or a crash) so that they go out again."""
        with self.store.tx() as conn:
            conn.execute("UPDATE deliveries SET in_flight = 0 WHERE in_flight = 1")

    def next_due(self) -> float | None:
        with self.store.read() as conn:
            row = conn.execute(
                "SELECT MIN(next_attempt_at) FROM deliveries WHERE state = 'pending' AND in_flight = 0"
            ).fetchone()
        return row[0]

    # -- read by the tools and the dashboard ---------------------------------

    def deliveries(self, order_id: str | None = None) -> list[dict]:
        """Every delivery (of one order, or all), oldest first, each with its attempts."""
        where, args = ("", ()) if order_id is None else (" WHERE n.order_id = ?", (order_id,))
        with self.store.read() as conn:
            rows = conn.execute(
                "SELECT d.*, n.order_id, n.status AS event, n.body, n.signature" + _JOIN + where + " ORDER BY d.id",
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
                "next_attempt_at": r["next_attempt_at"] if r["state"] == "pending" else None,
                "fault": r["fault"],
                "created_at": r["created_at"],
                "finished_at": r["finished_at"],
                "body": bytes(r["body"]).decode("utf-8"),
                "signature": r["signature"],
            }
            for r in rows
        ]
