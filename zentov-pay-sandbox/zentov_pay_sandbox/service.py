"""The payment service over its database: communities, the two client calls, moving orders on, faults.

Everything here works on the database alone, so the same calls serve the HTTP
server, the ``Sandbox`` Python API and the command line tools. The rules live
beside it: what a request must hold in :mod:`.checks`, the life of an order in
:mod:`.states`, what is shown in :mod:`.views`, what a callback says in
:mod:`.callbacks`; the queue that carries callbacks out is :mod:`.outbox`.
"""

from __future__ import annotations

import hmac
import json
import math
import secrets
import sqlite3
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any, Callable, Mapping

from .callbacks import callback_body, callback_payload
from .clock import SYSTEM_CLOCK, Clock
from .checks import ApiError, check_nonce_format, check_web_url, parse_amount, require, shown, text, timestamp_matches
from .faults import Faults, Mark, join_marks
from .outbox import Outbox
from .signing import body_signature, query_signature
from .states import (
    MOVES,
    PAY_PENDING,
    PAY_STATUS_TEXT,
    REFUND_STATUS_TEXT,
    SETTLE_STATUS_TEXT,
    VERBS,
    money_text,
    state_text,
)
from .store import Store
from .views import admin_view, order_view

__all__ = ["ApiError", "PAY_STATUS_TEXT", "REFUND_STATUS_TEXT", "SETTLE_STATUS_TEXT", "Service", "Settings"]

DEFAULT_EXPIRE_AFTER = 1800.0  # seconds; 0 = pending orders never close by themselves
MAX_EXPIRE_AFTER = 10 * 366 * 86400.0  # ten years: beyond it an order simply never expires
MAX_CLOCK_SKEW = 10 * 366 * 86400.0
DEFAULT_ROYALTY_RATE = Decimal("0.1")
RATE_PLACES = 6
"""Decimal places a royalty rate may have (0.000001 is a ten-thousandth of a percent)."""
DEFAULT_MAX_ATTEMPTS = 7

KEY_PREFIX = "sandbox_"
"""Every key the stand-in makes starts with this, so that an app can tell them from real ones."""

DEFAULT_CALLBACK_TIMEOUT = 10.0
"""Seconds one callback attempt may take in all (connect, send, the whole answer)."""
FAST_CALLBACK_TIMEOUT = 3.0
"""The same with fast retries, as tests run."""

TIMESTAMP_WINDOW = 300
DEFAULT_RETRY_DELAYS = (10.0, 30.0, 120.0, 600.0, 3600.0, 21600.0)
FAST_RETRY_DELAYS = (0.2, 0.4, 0.8, 1.6, 3.2, 6.4)

CREATE_FIELDS = (
    "community_key",
    "sponsor_key",
    "timestamp",
    "nonce",
    "amount",
    "currency",
    "recipient_account",
    "user_notify_url",
    "pay_mode",
)
QUERY_FIELDS = ("community_key", "timestamp", "nonce", "signature", "order_id")


def rate_is_valid(rate: Decimal) -> bool:
    """Whether `rate` lies between 0 and 1 with at most RATE_PLACES decimal places, counted exactly.

    1e-999999999 lies between 0 and 1 too, but written out it is a billion digits long.
    """
    if not (rate.is_finite() and 0 <= rate <= 1):
        return False
    _, digits, exponent = rate.as_tuple()
    if not any(digits):
        return True
    written = "".join(map(str, digits))
    trailing_zeros = len(written) - len(written.rstrip("0"))
    return int(exponent) + trailing_zeros >= -RATE_PLACES


@dataclass(frozen=True)
class Settings:
    expire_after: float = DEFAULT_EXPIRE_AFTER
    royalty_rate: Decimal = DEFAULT_ROYALTY_RATE
    clock_skew: float = 0.0  # added to the clock when request timestamps are checked
    fast_retries: bool = False
    max_attempts: int = DEFAULT_MAX_ATTEMPTS
    callback_timeout: float = DEFAULT_CALLBACK_TIMEOUT
    retry_delays: tuple[float, ...] = field(default=())
    faults: Faults = Faults()  # of the whole run; a community may have its own (Service.set_faults)

    def __post_init__(self) -> None:
        if not self.retry_delays:
            delays = FAST_RETRY_DELAYS if self.fast_retries else DEFAULT_RETRY_DELAYS
            object.__setattr__(self, "retry_delays", delays)
        rate = Decimal(self.royalty_rate)
        if not rate_is_valid(rate):
            raise ValueError(f"royalty_rate must lie between 0 and 1, with at most {RATE_PLACES} decimal places")
        # the rate in its shortest form: every order records it as text
        object.__setattr__(self, "royalty_rate", rate.quantize(Decimal(1).scaleb(-RATE_PLACES)).normalize())
        if self.max_attempts < 1:
            raise ValueError("max_attempts must be at least 1")
        if not 0 <= self.expire_after <= MAX_EXPIRE_AFTER:
            raise ValueError(f"expire_after must lie between 0 and {MAX_EXPIRE_AFTER:g} seconds (ten years)")
        if not (math.isfinite(self.clock_skew) and abs(self.clock_skew) <= MAX_CLOCK_SKEW):
            raise ValueError(f"clock_skew must be a number of seconds within ±{MAX_CLOCK_SKEW:g} (ten years)")
        if not (math.isfinite(self.callback_timeout) and self.callback_timeout > 0):
            raise ValueError("callback_timeout must be a number of seconds above 0")

    def retry_delay(self, attempts_made: int) -> float:
        """Wait before the next attempt once `attempts_made` attempts have failed."""
        return self.retry_delays[min(attempts_made, len(self.retry_delays)) - 1]


class Service:
    """One sandbox's communities, orders and faults; each call is one transaction."""

    def __init__(self, store: Store, settings: Settings | None = None, clock: Clock = SYSTEM_CLOCK) -> None:
        self.store = store
        self.settings = settings or Settings()
        self.clock = clock
        self.outbox = Outbox(store, self.settings.max_attempts, self.settings.retry_delay, clock)
        self.on_notification: Callable[[], None] = lambda: None
        """Called after a change that queued callbacks or may have."""
        self.on_expiry_ahead: Callable[[float], None] = lambda at: None
        """Called with its time when a pending order that expires by itself has been created."""
        # Communities never change once made, and faults change only through this object
        # while it serves the database (the tools go through a running server), so both
        # are read from the database once.
        self._communities: dict[str, sqlite3.Row] = {}
        self._faults_by_key: dict[str, Faults] = {}

    # -- communities -------------------------------------------------------

    def demo_community(self) -> tuple[str, str]:
        """(community_key, sponsor_key) of the demo community, created on first use."""
        with self.store.read() as conn:
            row = conn.execute(
                "SELECT community_key, sponsor_key FROM communities WHERE is_demo = 1 ORDER BY id LIMIT 1"
            ).fetchone()
        if row is not None:
            return row["community_key"], row["sponsor_key"]
        with self.store.tx() as conn:
            row = conn.execute(
                "SELECT community_key, sponsor_key FROM communities WHERE is_demo = 1 ORDER BY id LIMIT 1"
            ).fetchone()
            if row is not None:
                return row["community_key"], row["sponsor_key"]
            return self._insert_community(conn, "demo", is_demo=True)

    def add_community(self, name: str) -> tuple[str, str]:
        name = text(name, "name") or "community"
        with self.store.tx() as conn:
            return self._insert_community(conn, name, is_demo=False)

    def _insert_community(self, conn: sqlite3.Connection, name: str, is_demo: bool) -> tuple[str, str]:
        community_key = KEY_PREFIX + "ck_" + secrets.token_hex(12)
        sponsor_key = KEY_PREFIX + "sk_" + secrets.token_hex(24)
        conn.execute(
            "INSERT INTO communities (name, community_key, sponsor_key, is_demo, created_at) VALUES (?, ?, ?, ?, ?)",
            (name, community_key, sponsor_key, int(is_demo), self.clock.time()),
        )
        return community_key, sponsor_key

    # -- who is asking -------------------------------------------------------

    def _check_timestamp(self, stamp: str) -> None:
        if not timestamp_matches(stamp):
            raise ApiError(400, f"timestamp must be whole unix seconds, got {shown(stamp)}")
        offset = round(int(stamp) - (self.clock.time() + self.settings.clock_skew))
        if abs(offset) > TIMESTAMP_WINDOW:
            side = "ahead of" if offset > 0 else "behind"
            raise ApiError(
                400,
                f"timestamp {stamp} is {abs(offset)} s {side} the service clock "
                f"(at most {TIMESTAMP_WINDOW} s either way); check the sending machine's clock",
            )

    def _community(self, conn: sqlite3.Connection, community_key: str) -> sqlite3.Row:
        row = self._communities.get(community_key)
        if row is None:
            row = conn.execute("SELECT * FROM communities WHERE community_key = ?", (community_key,)).fetchone()
            if row is None:
                raise ApiError(401, "unknown community_key")
            self._communities[community_key] = row
        return row

    def _use_nonce(self, conn: sqlite3.Connection, community_id: int, nonce: str) -> None:
        """Spends a nonce, and forgets the community's nonces too old to come back.

        A request is fresh while its timestamp is within the window either side of
        the clock, so a nonce first seen at t can be replayed with a fresh
        timestamp until t + 2 windows at the latest; after that the timestamp
        check refuses the replay by itself.
        """
        now = self.clock.time()
        conn.execute(
            "DELETE FROM nonces WHERE community_id = ? AND seen_at < ?",
            (community_id, now - 2 * TIMESTAMP_WINDOW),
        )
        cur = conn.execute(
            "INSERT OR IGNORE INTO nonces (community_id, nonce, seen_at) VALUES (?, ?, ?)",
            (community_id, nonce, now),
        )
        if cur.rowcount == 0:
            raise ApiError(409, "nonce already used")

    # -- the two calls of the client ---------------------------------------

    def create_payment(self, fields: Mapping[str, str]) -> str:
        """Checks a create request and opens the order; returns its order_id.

        The nonce is spent as soon as the caller is authenticated and the
        timestamp is fresh, so a replay is refused even when the first request
        was refused for a bad field: a refusal after that point still commits.
        """
        require(fields, CREATE_FIELDS)
        refused: ApiError | None = None
        with self.store.tx() as conn:
            community = self._community(conn, fields["community_key"])
            if not hmac.compare_digest(
                community["sponsor_key"].encode("utf-8"), fields["sponsor_key"].encode("utf-8", "replace")
            ):
                raise ApiError(401, "sponsor_key does not match community_key")
            self._check_timestamp(fields["timestamp"])
            check_nonce_format(fields["nonce"])
            self._use_nonce(conn, community["id"], fields["nonce"])
            try:
                order = self._new_order(fields)
            except ApiError as exc:
                refused = exc
            else:
                order_id = self._insert_order(conn, community["id"], order)
        if refused is not None:
            raise refused
        if order["expires_at"] is not None:
            self.on_expiry_ahead(order["expires_at"])  # its expiry is now something to watch
        return order_id

    def _new_order(self, fields: Mapping[str, str]) -> dict[str, Any]:
        amount = fields["amount"]
        parse_amount(amount)
        currency = fields["currency"]
        if not currency.strip():
            raise ApiError(400, "currency must not be empty")
        pay_mode = fields["pay_mode"]
        if pay_mode not in ("split", "direct"):
            raise ApiError(400, f"unknown pay_mode {shown(pay_mode)}; expected 'split' or 'direct'")
        recipient = fields["recipient_account"]
        if pay_mode == "split" and not recipient.strip():
            raise ApiError(400, "pay_mode 'split' requires a non-empty recipient_account")
        notify_url = fields["user_notify_url"]
        return_url = fields.get("return_url") or None
        check_web_url(notify_url, "user_notify_url")
        if return_url is not None:
            check_web_url(return_url, "return_url")
        now = self.clock.time()
        return {
            "amount": amount,
            "currency": currency,
            "recipient_account": recipient if pay_mode == "split" else "",
            "notify_url": notify_url,
            "return_url": return_url,
            "pay_mode": pay_mode,
            "royalty_rate": money_text(self.settings.royalty_rate),
            "created_at": now,
            "expires_at": now + self.settings.expire_after if self.settings.expire_after > 0 else None,
            "updated_at": now,
        }

    @staticmethod
    def _insert_order(conn: sqlite3.Connection, community_id: int, order: dict[str, Any]) -> str:
        columns = ", ".join(order)
        marks = ", ".join("?" * len(order))
        while True:
            order_id = "ord_" + secrets.token_hex(10)
            try:
                conn.execute(
                    f"INSERT INTO orders (order_id, community_id, {columns}) VALUES (?, ?, {marks})",
                    (order_id, community_id, *order.values()),
                )
                return order_id
            except sqlite3.IntegrityError:  # an order_id collision: draw again
                continue

    def query_order(self, fields: Mapping[str, str]) -> dict:
        require(fields, QUERY_FIELDS)
        with self.store.tx() as conn:
            community = self._community(conn, fields["community_key"])
            self._check_timestamp(fields["timestamp"])
            check_nonce_format(fields["nonce"])
            expected = query_signature(
                community["sponsor_key"],
                fields["community_key"],
                fields["timestamp"],
                fields["nonce"],
                fields["order_id"],
            )
            if not hmac.compare_digest(expected.encode("ascii"), fields["signature"].encode("utf-8", "replace")):
                raise ApiError(401, "invalid signature")
            self._use_nonce(conn, community["id"], fields["nonce"])
            row = conn.execute(
                "SELECT * FROM orders WHERE order_id = ? AND community_id = ?",
                (fields["order_id"], community["id"]),
            ).fetchone()
            if row is not None:
                row, changed = self._expire_if_due(conn, row)
        if row is None:
            raise ApiError(404, "order not found")
        if changed:
            self.on_notification()
        return order_view(row)

    # -- the life of an order ----------------------------------------------

    def order(self, order_id: str) -> dict:
        with self.store.tx() as conn:
            row, changed = self._load(conn, order_id)
        if changed:
            self.on_notification()
        return admin_view(row)

    def orders(self) -> list[dict]:
        self.sweep_expired()
        with self.store.read() as conn:
            rows = conn.execute("SELECT * FROM orders ORDER BY created_at, order_id").fetchall()
        return [admin_view(row) for row in rows]

    def apply(self, order_id: str, verb: str, reason: str | None = None) -> dict:
        """Moves an order on: pay, fail, cancel, expire, settle, refund, or resend its last callback."""
        move = MOVES.get(verb)
        if move is None:
            raise ApiError(404, f"unknown action {shown(str(verb), 20)}; expected one of {', '.join(VERBS)}")
        reason = text(reason, "reason")
        order_id = text(order_id, "order_id") or ""
        with self.store.tx() as conn:
            row, _ = self._load(conn, order_id)
            why = move.refusal(row)
            if why is not None:
                raise ApiError(409, f"cannot {verb} order {row['order_id']}: it is {state_text(row)}; {why}")
            if verb == "resend":
                self._resend(conn, row)
            else:
                row = self._change(conn, row, move.event, reason or move.default_reason, move.columns(row, reason or move.default_reason))
        self.on_notification()
        return admin_view(row)

    def _load(self, conn: sqlite3.Connection, order_id: str) -> tuple[sqlite3.Row, bool]:
        row = conn.execute("SELECT * FROM orders WHERE order_id = ?", (order_id,)).fetchone()
        if row is None:
            raise ApiError(404, "order not found")
        return self._expire_if_due(conn, row)

    def _expire_if_due(self, conn: sqlite3.Connection, row: sqlite3.Row) -> tuple[sqlite3.Row, bool]:
        """The row, closed as expired when its time is up; and whether that happened now."""
        if row["pay_status"] == PAY_PENDING and row["expires_at"] is not None and self.clock.time() >= row["expires_at"]:
            return self._expire(conn, row), True
        return row, False

    def _expire(self, conn: sqlite3.Connection, row: sqlite3.Row) -> sqlite3.Row:
        move = MOVES["expire"]
        return self._change(conn, row, move.event, move.default_reason, move.columns(row, move.default_reason))

    def next_expiry(self) -> float | None:
        """When the next pending order expires by itself (None: none will)."""
        with self.store.read() as conn:
            return conn.execute(
                "SELECT MIN(expires_at) FROM orders WHERE pay_status = ? AND expires_at IS NOT NULL", (PAY_PENDING,)
            ).fetchone()[0]

    def sweep_expired(self) -> int:
        """Closes every pending order whose time is up; returns how many."""
        due = "SELECT * FROM orders WHERE pay_status = ? AND expires_at IS NOT NULL AND expires_at <= ?"
        with self.store.read() as conn:
            if conn.execute(due, (PAY_PENDING, self.clock.time())).fetchone() is None:
                return 0  # the usual case: no write lock taken
        with self.store.tx() as conn:
            rows = conn.execute(due, (PAY_PENDING, self.clock.time())).fetchall()
            for row in rows:
                self._expire(conn, row)
        if rows:
            self.on_notification()
        return len(rows)

    def _resend(self, conn: sqlite3.Connection, row: sqlite3.Row) -> None:
        last = conn.execute(
            "SELECT id FROM notifications WHERE order_id = ? ORDER BY id DESC LIMIT 1", (row["order_id"],)
        ).fetchone()
        if last is None:
            raise ApiError(409, f"order {row['order_id']} has had no callback yet, so there is nothing to resend")
        self.outbox.enqueue(conn, last["id"], row["order_id"], row["notify_url"])

    def _change(self, conn: sqlite3.Connection, row: sqlite3.Row, event: str, reason: str, columns: dict) -> sqlite3.Row:
        columns["updated_at"] = self.clock.time()
        assignments = ", ".join(f"{name} = ?" for name in columns)
        conn.execute(
            f"UPDATE orders SET {assignments} WHERE order_id = ?",
            (*columns.values(), row["order_id"]),
        )
        row = conn.execute("SELECT * FROM orders WHERE order_id = ?", (row["order_id"],)).fetchone()
        self._notify(conn, row, event, reason)
        return row

    # -- callbacks ----------------------------------------------------------

    def _notify(self, conn: sqlite3.Connection, row: sqlite3.Row, event: str, reason: str) -> None:
        sequence = conn.execute(
            "SELECT COUNT(*) FROM notifications WHERE order_id = ?", (row["order_id"],)
        ).fetchone()[0] + 1
        body = callback_body(
            callback_payload(
                status=event,
                order_id=row["order_id"],
                amount=row["amount"],
                currency=row["currency"],
                pay_mode=row["pay_mode"],
                settle_amount=row["settle_amount"],
                reason=reason,
                expired=bool(row["expired"]),
                sequence=sequence,
            )
        )
        sponsor_key = conn.execute(
            "SELECT sponsor_key FROM communities WHERE id = ?", (row["community_id"],)
        ).fetchone()[0]
        cur = conn.execute(
            "INSERT INTO notifications (order_id, status, body, signature, created_at) VALUES (?, ?, ?, ?, ?)",
            (row["order_id"], event, body, body_signature(sponsor_key, body), self.clock.time()),
        )
        faults = self._faults(conn, row["community_id"])
        marks, twice = faults.callback_marks(held=faults.late_callbacks and self.outbox.has_held(conn, row["order_id"]))
        at = self.clock.time() + (faults.late_hold if Mark.LATE in marks else 0.0)
        self.outbox.enqueue(conn, cur.lastrowid, row["order_id"], row["notify_url"], at, join_marks(marks))
        if twice:
            self.outbox.enqueue(conn, cur.lastrowid, row["order_id"], row["notify_url"], at, join_marks([*marks, Mark.DUPLICATE]))

    # -- faults -------------------------------------------------------------

    def _faults(self, conn: sqlite3.Connection, community_id: int) -> Faults:
        row = conn.execute("SELECT config FROM faults WHERE community_id = ?", (community_id,)).fetchone()
        if row is None:
            return self.settings.faults
        return Faults.coerce(json.loads(row["config"]))

    def _admin_community(self, conn: sqlite3.Connection, community_key: str | None) -> sqlite3.Row:
        community_key = text(community_key, "community_key")
        if community_key is None:
            return conn.execute("SELECT * FROM communities WHERE is_demo = 1 ORDER BY id LIMIT 1").fetchone()
        row = conn.execute("SELECT * FROM communities WHERE community_key = ?", (community_key,)).fetchone()
        if row is None:
            raise ApiError(404, f"unknown community_key {shown(community_key)}")
        return row

    def faults_for_key(self, community_key: str | None) -> Faults:
        """The faults in force for requests carrying `community_key` (the run's for an unknown key)."""
        key = community_key if isinstance(community_key, str) else ""
        faults = self._faults_by_key.get(key)
        if faults is None:
            with self.store.read() as conn:
                row = conn.execute(
                    "SELECT f.config FROM communities c JOIN faults f ON f.community_id = c.id WHERE c.community_key = ?",
                    (key,),
                ).fetchone()
            faults = self.settings.faults if row is None else Faults.coerce(json.loads(row["config"]))
            if len(self._faults_by_key) < 1000:  # keys nobody has are not worth remembering without end
                self._faults_by_key[key] = faults
        return faults

    def set_faults(self, community_key: str | None, changes: Mapping | None) -> dict:
        """Changes the faults of one community (the demo one when `community_key` is None).

        `changes` holds some members of :class:`Faults`; None goes back to the run's faults.
        """
        self.demo_community()
        try:
            return self._set_faults(community_key, changes)
        finally:
            self._faults_by_key.clear()  # after the commit, so that no request caches what went before

    def _set_faults(self, community_key: str | None, changes: Mapping | None) -> dict:
        with self.store.tx() as conn:
            community = self._admin_community(conn, community_key)
            if changes is None:
                conn.execute("DELETE FROM faults WHERE community_id = ?", (community["id"],))
            else:
                if not isinstance(changes, Mapping):
                    raise ApiError(400, "faults must be a JSON object such as {\"api_error\": true}")
                try:
                    faults = self._faults(conn, community["id"]).updated(changes)
                except (TypeError, ValueError) as exc:
                    raise ApiError(400, str(exc)) from None
                conn.execute(
                    "INSERT INTO faults (community_id, config) VALUES (?, ?)"
                    " ON CONFLICT (community_id) DO UPDATE SET config = excluded.config",
                    (community["id"], json.dumps(faults.to_dict())),
                )
            return self._faults_view(conn, community)

    def _faults_view(self, conn: sqlite3.Connection, community: sqlite3.Row) -> dict:
        own = conn.execute("SELECT 1 FROM faults WHERE community_id = ?", (community["id"],)).fetchone()
        faults = self._faults(conn, community["id"])
        return {
            "community_key": community["community_key"],
            "name": community["name"],
            "own": own is not None,
            "faults": faults.to_dict(),
            "active": faults.active(),
        }

    def faults(self, community_key: str | None = None) -> dict:
        self.demo_community()
        with self.store.read() as conn:
            return self._faults_view(conn, self._admin_community(conn, community_key))

    def communities_faults(self) -> list[dict]:
        """The faults of every community, demo first."""
        self.demo_community()
        with self.store.read() as conn:
            rows = conn.execute("SELECT * FROM communities ORDER BY is_demo DESC, id").fetchall()
            return [self._faults_view(conn, row) for row in rows]
