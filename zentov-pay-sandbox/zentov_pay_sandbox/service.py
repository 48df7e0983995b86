"""The rules of the payment service: request checks, the life of an order, which callbacks it sends.

Everything here works on the database alone, so the same calls serve the HTTP
server, the ``Sandbox`` Python API and the command line tools. The queue that
carries the callbacks out is :mod:`.outbox`; how they are signed, :mod:`.signing`.
"""

from __future__ import annotations

import hmac
import json
import re
import secrets
import sqlite3
import time
import unicodedata
from dataclasses import dataclass, field
from datetime import datetime, timezone
from decimal import Decimal, localcontext
from typing import Callable, Mapping
from urllib.parse import parse_qsl, urlsplit

from .faults import Faults
from .outbox import Outbox
from .signing import body_signature, callback_body, query_signature
from .store import Store

PAY_PENDING, PAY_PAID, PAY_FAILED, PAY_CLOSED = 0, 1, 2, 3
PAY_STATUS_TEXT = {PAY_PENDING: "pending", PAY_PAID: "paid", PAY_FAILED: "failed", PAY_CLOSED: "closed"}
SETTLE_NONE, SETTLE_DONE = 0, 1
SETTLE_STATUS_TEXT = {SETTLE_NONE: "unsettled", SETTLE_DONE: "settled"}
REFUND_NONE, REFUND_DONE = 0, 1
REFUND_STATUS_TEXT = {REFUND_NONE: "none", REFUND_DONE: "refunded"}

DEFAULT_EXPIRE_AFTER = 1800.0  # seconds; 0 = pending orders never close by themselves
DEFAULT_ROYALTY_RATE = Decimal("0.1")
DEFAULT_MAX_ATTEMPTS = 7

TIMESTAMP_WINDOW = 300
MAX_FIELD_LENGTH = 2048
MAX_AMOUNT_LENGTH = 40
DEFAULT_RETRY_DELAYS = (10.0, 30.0, 120.0, 600.0, 3600.0, 21600.0)
FAST_RETRY_DELAYS = (0.2, 0.4, 0.8, 1.6, 3.2, 6.4)

VERBS = ("pay", "fail", "cancel", "expire", "settle", "refund", "resend")

_NONCE_RE = re.compile(r"[0-9a-f]{32}")
_TIMESTAMP_RE = re.compile(r"[0-9]{1,12}")
_AMOUNT_RE = re.compile(r"[0-9]+(?:\.[0-9]+)?")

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


class ApiError(Exception):
    """A refusal: HTTP status plus a message that tells the developer what was wrong."""

    def __init__(self, status: int, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail


@dataclass(frozen=True)
class Settings:
    expire_after: float = DEFAULT_EXPIRE_AFTER
    royalty_rate: Decimal = DEFAULT_ROYALTY_RATE
    clock_skew: float = 0.0  # added to the clock when request timestamps are checked
    fast_retries: bool = False
    max_attempts: int = DEFAULT_MAX_ATTEMPTS
    callback_timeout: float = 10.0
    retry_delays: tuple[float, ...] = field(default=())
    faults: Faults = Faults()  # of the whole run; a community may have its own (Service.set_faults)

    def __post_init__(self) -> None:
        if not self.retry_delays:
            delays = FAST_RETRY_DELAYS if self.fast_retries else DEFAULT_RETRY_DELAYS
            object.__setattr__(self, "retry_delays", delays)
        if not Decimal(0) <= Decimal(self.royalty_rate) <= Decimal(1):
            raise ValueError("royalty_rate must lie between 0 and 1")
        object.__setattr__(self, "royalty_rate", Decimal(self.royalty_rate))
        if self.max_attempts < 1:
            raise ValueError("max_attempts must be at least 1")
        if self.expire_after < 0:
            raise ValueError("expire_after must not be negative")

    def retry_delay(self, attempts_made: int) -> float:
        """Wait before the next attempt once `attempts_made` attempts have failed."""
        return self.retry_delays[min(attempts_made, len(self.retry_delays)) - 1]


# ---------------------------------------------------------------------------
# small helpers


def money_text(value: Decimal) -> str:
    """Positional decimal text without trailing zeros: 9.450 -> '9.45', 9.0 -> '9'."""
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def iso_time(ts: float | None) -> str | None:
    if ts is None:
        return None
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def utc_text(ts: float | None) -> str:
    """A time for people to read, in UTC: '2025-12-12 15:20:09' ('-' for none)."""
    if ts is None:
        return "-"
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _shown(value: str, limit: int = 60) -> str:
    return "'" + (value if len(value) <= limit else value[:limit] + "...") + "'"


def _is_web_url(value: str) -> bool:
    """An absolute http(s) URL with a host, and no control character (urlsplit would drop some silently)."""
    if any(unicodedata.category(c) == "Cc" for c in value):
        return False
    try:
        parts = urlsplit(value)
        parts.port  # noqa: B018 - raises ValueError for a bad port
    except ValueError:
        return False
    return parts.scheme in ("http", "https") and bool(parts.hostname)


def parse_fields(raw: bytes | str, where: str) -> dict[str, str]:
    """Decodes an x-www-form-urlencoded text; a field given twice is refused."""
    if isinstance(raw, bytes):
        try:
            raw = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ApiError(400, f"the {where} is not valid UTF-8") from None
    try:
        pairs = parse_qsl(raw, keep_blank_values=True, encoding="utf-8", errors="strict", max_num_fields=64)
    except UnicodeDecodeError:
        raise ApiError(400, f"the {where} holds a percent-encoded value that is not valid UTF-8") from None
    except ValueError:
        raise ApiError(400, f"the {where} has too many fields (at most 64)") from None
    fields: dict[str, str] = {}
    for name, value in pairs:
        if name in fields:
            raise ApiError(400, f"field '{name}' given more than once")
        if len(value) > MAX_FIELD_LENGTH:
            raise ApiError(400, f"field '{name}' is longer than {MAX_FIELD_LENGTH} characters")
        fields[name] = value
    return fields


def _require(fields: Mapping[str, str], names: tuple[str, ...]) -> None:
    missing = [name for name in names if name not in fields]
    if missing:
        raise ApiError(400, "missing field " + ", ".join(f"'{name}'" for name in missing))


def parse_amount(text: str) -> Decimal:
    """A finite decimal greater than zero written as digits with an optional fraction."""
    if len(text) <= MAX_AMOUNT_LENGTH and _AMOUNT_RE.fullmatch(text):
        value = Decimal(text)
        if value > 0:
            return value
    raise ApiError(
        400, f"amount must be a finite decimal greater than 0, such as 10 or 10.5; got {_shown(text)}"
    )


def state_text(row: Mapping) -> str:
    """One word for where the order stands, as used in messages and listings."""
    if row["refund_status"] == REFUND_DONE:
        return "refunded"
    if row["settle_status"] == SETTLE_DONE:
        return "settled"
    text = PAY_STATUS_TEXT[row["pay_status"]]
    return text + " (expired)" if row["expired"] else text


def refusal(order: Mapping, verb: str) -> str | None:
    """Why `verb` cannot move the order on where it stands (None: it can).

    `order` is a row or a view of one. Resending needs an earlier callback, which
    the order itself does not tell; :meth:`Service.apply` checks that.
    """
    if verb in ("pay", "fail", "cancel", "expire"):
        if order["pay_status"] != PAY_PENDING:
            return {
                "pay": "only a pending order can be paid",
                "fail": "only a pending order can be failed",
                "cancel": "only a pending order can be cancelled",
                "expire": "only a pending order can expire",
            }[verb]
    elif verb == "settle":
        if order["pay_status"] != PAY_PAID:
            return "only a paid order can be settled"
        if order["settle_status"] == SETTLE_DONE or order["refund_status"] == REFUND_DONE:
            return "an order is settled once, and never after a refund"
    elif verb == "refund":
        if order["pay_status"] != PAY_PAID:
            return "only a paid order can be refunded"
        if order["refund_status"] == REFUND_DONE:
            return "an order is refunded once"
    return None


def moves(order: Mapping) -> list[str]:
    """The verbs that can move the order on from where it stands, in the order of VERBS (resend aside)."""
    return [verb for verb in VERBS if verb != "resend" and refusal(order, verb) is None]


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


# ---------------------------------------------------------------------------


class Service:
    """One sandbox's communities, orders and faults; each call is one or two transactions."""

    def __init__(self, store: Store, settings: Settings | None = None) -> None:
        self.store = store
        self.settings = settings or Settings()
        self.outbox = Outbox(store, self.settings.max_attempts, self.settings.retry_delay)
        self.on_notification: Callable[[], None] = lambda: None

    # -- communities -------------------------------------------------------

    def demo_community(self) -> tuple[str, str]:
        """(community_key, sponsor_key) of the demo community, created on first use."""
        with self.store.tx() as conn:
            row = conn.execute(
                "SELECT community_key, sponsor_key FROM communities WHERE is_demo = 1 ORDER BY id LIMIT 1"
            ).fetchone()
            if row is not None:
                return row["community_key"], row["sponsor_key"]
            return self._insert_community(conn, "demo", is_demo=True)

    def add_community(self, name: str) -> tuple[str, str]:
        with self.store.tx() as conn:
            return self._insert_community(conn, name, is_demo=False)

    @staticmethod
    def _insert_community(conn: sqlite3.Connection, name: str, is_demo: bool) -> tuple[str, str]:
        community_key = "ck_" + secrets.token_hex(12)
        sponsor_key = "sk_" + secrets.token_hex(24)
        conn.execute(
            "INSERT INTO communities (name, community_key, sponsor_key, is_demo, created_at) VALUES (?, ?, ?, ?, ?)",
            (name, community_key, sponsor_key, int(is_demo), time.time()),
        )
        return community_key, sponsor_key

    # -- request checks ----------------------------------------------------

    def _check_timestamp(self, text: str) -> None:
        if not _TIMESTAMP_RE.fullmatch(text):
            raise ApiError(400, f"timestamp must be whole unix seconds, got {_shown(text)}")
        offset = round(int(text) - (time.time() + self.settings.clock_skew))
        if abs(offset) > TIMESTAMP_WINDOW:
            side = "ahead of" if offset > 0 else "behind"
            raise ApiError(
                400,
                f"timestamp {text} is {abs(offset)} s {side} the service clock "
                f"(at most {TIMESTAMP_WINDOW} s either way); check the sending machine's clock",
            )

    @staticmethod
    def _check_nonce_format(nonce: str) -> None:
        if not _NONCE_RE.fullmatch(nonce):
            raise ApiError(400, f"nonce must be 32 lower-case hex digits, got {_shown(nonce)}")

    @staticmethod
    def _community(conn: sqlite3.Connection, community_key: str) -> sqlite3.Row:
        row = conn.execute("SELECT * FROM communities WHERE community_key = ?", (community_key,)).fetchone()
        if row is None:
            raise ApiError(401, "unknown community_key")
        return row

    @staticmethod
    def _use_nonce(conn: sqlite3.Connection, community_id: int, nonce: str) -> None:
        """Spends a nonce, and forgets the community's nonces too old to come back.

        A request is fresh while its timestamp is within the window either side of
        the clock, so a nonce first seen at t can be replayed with a fresh
        timestamp until t + 2 windows at the latest; after that the timestamp
        check refuses the replay by itself.
        """
        now = time.time()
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
        was refused for a bad field.
        """
        _require(fields, CREATE_FIELDS)
        with self.store.tx() as conn:
            community = self._community(conn, fields["community_key"])
            if not hmac.compare_digest(
                community["sponsor_key"].encode("utf-8"), fields["sponsor_key"].encode("utf-8")
            ):
                raise ApiError(401, "sponsor_key does not match community_key")
            self._check_timestamp(fields["timestamp"])
            self._check_nonce_format(fields["nonce"])
            self._use_nonce(conn, community["id"], fields["nonce"])

        amount = fields["amount"]
        parse_amount(amount)
        currency = fields["currency"]
        if not currency.strip():
            raise ApiError(400, "currency must not be empty")
        pay_mode = fields["pay_mode"]
        if pay_mode not in ("split", "direct"):
            raise ApiError(400, f"unknown pay_mode {_shown(pay_mode)}; expected 'split' or 'direct'")
        recipient = fields["recipient_account"]
        if pay_mode == "split" and not recipient.strip():
            raise ApiError(400, "pay_mode 'split' requires a non-empty recipient_account")
        notify_url = fields["user_notify_url"]
        if not _is_web_url(notify_url):
            raise ApiError(400, f"user_notify_url must be an absolute http(s) URL, got {_shown(notify_url)}")
        return_url = fields.get("return_url") or None
        if return_url is not None and not _is_web_url(return_url):
            raise ApiError(400, f"return_url must be an absolute http(s) URL, got {_shown(return_url)}")

        now = time.time()
        expires_at = now + self.settings.expire_after if self.settings.expire_after > 0 else None
        with self.store.tx() as conn:
            while True:
                order_id = "ord_" + secrets.token_hex(10)
                try:
                    conn.execute(
                        "INSERT INTO orders (order_id, community_id, amount, currency, recipient_account,"
                        " notify_url, return_url, pay_mode, royalty_rate, created_at, expires_at, updated_at)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (
                            order_id,
                            community["id"],
                            amount,
                            currency,
                            recipient if pay_mode == "split" else "",
                            notify_url,
                            return_url,
                            pay_mode,
                            money_text(self.settings.royalty_rate),
                            now,
                            expires_at,
                            now,
                        ),
                    )
                    return order_id
                except sqlite3.IntegrityError:  # an order_id collision: draw again
                    continue

    def query_order(self, fields: Mapping[str, str]) -> dict:
        _require(fields, QUERY_FIELDS)
        with self.store.tx() as conn:
            community = self._community(conn, fields["community_key"])
            self._check_timestamp(fields["timestamp"])
            self._check_nonce_format(fields["nonce"])
            expected = query_signature(
                community["sponsor_key"],
                fields["community_key"],
                fields["timestamp"],
                fields["nonce"],
                fields["order_id"],
            )
            if not hmac.compare_digest(expected.encode("ascii"), fields["signature"].encode("utf-8")):
                raise ApiError(401, "invalid signature")
            self._use_nonce(conn, community["id"], fields["nonce"])
        with self.store.tx() as conn:
            row = conn.execute(
                "SELECT * FROM orders WHERE order_id = ? AND community_id = ?",
                (fields["order_id"], community["id"]),
            ).fetchone()
            if row is None:
                raise ApiError(404, "order not found")
            row = self._expire_if_due(conn, row)
        self._after_change()
        return order_view(row)

    # -- the life of an order ----------------------------------------------

    def order(self, order_id: str) -> dict:
        with self.store.tx() as conn:
            row = self._load(conn, order_id)
        self._after_change()
        return admin_view(row)

    def orders(self) -> list[dict]:
        self.sweep_expired()
        with self.store.read() as conn:
            rows = conn.execute("SELECT * FROM orders ORDER BY created_at, order_id").fetchall()
        return [admin_view(row) for row in rows]

    def apply(self, order_id: str, verb: str, reason: str | None = None) -> dict:
        """Moves an order on: pay, fail, cancel, expire, settle, refund, or resend its last callback."""
        if verb not in VERBS:
            raise ApiError(404, f"unknown action '{verb}'; expected one of {', '.join(VERBS)}")
        if reason is not None and not isinstance(reason, str):
            raise ApiError(400, f"reason must be a string, got {json.dumps(reason, default=repr)[:60]}")
        with self.store.tx() as conn:
            row = self._load(conn, order_id)
            why = refusal(row, verb)
            if why is not None:
                raise ApiError(409, f"cannot {verb} order {row['order_id']}: it is {state_text(row)}; {why}")
            row = getattr(self, "_do_" + verb)(conn, row, reason)
        self._after_change()
        return admin_view(row)

    def _load(self, conn: sqlite3.Connection, order_id: str) -> sqlite3.Row:
        row = conn.execute("SELECT * FROM orders WHERE order_id = ?", (order_id,)).fetchone()
        if row is None:
            raise ApiError(404, "order not found")
        return self._expire_if_due(conn, row)

    def _expire_if_due(self, conn: sqlite3.Connection, row: sqlite3.Row) -> sqlite3.Row:
        if row["pay_status"] == PAY_PENDING and row["expires_at"] is not None and time.time() >= row["expires_at"]:
            return self._do_expire(conn, row, None)
        return row

    def sweep_expired(self) -> int:
        """Closes every pending order whose time is up; returns how many."""
        due = "SELECT * FROM orders WHERE pay_status = ? AND expires_at IS NOT NULL AND expires_at <= ?"
        with self.store.read() as conn:
            if conn.execute(due, (PAY_PENDING, time.time())).fetchone() is None:
                return 0  # the usual case: no write lock taken
        with self.store.tx() as conn:
            rows = conn.execute(due, (PAY_PENDING, time.time())).fetchall()
            for row in rows:
                self._do_expire(conn, row, None)
        if rows:
            self._after_change()
        return len(rows)

    def _do_pay(self, conn, row, reason):
        return self._change(conn, row, "paid", "", pay_status=PAY_PAID)

    def _do_fail(self, conn, row, reason):
        reason = reason or "payer declined"
        return self._change(conn, row, "failed", reason, pay_status=PAY_FAILED, fail_reason=reason)

    def _do_cancel(self, conn, row, reason):
        reason = reason or "cancelled by payer"
        return self._change(conn, row, "closed", reason, pay_status=PAY_CLOSED, fail_reason=reason)

    def _do_expire(self, conn, row, reason):
        reason = reason or "order expired"
        return self._change(conn, row, "closed", reason, pay_status=PAY_CLOSED, fail_reason=reason, expired=1)

    def _do_settle(self, conn, row, reason):
        amount = Decimal(row["amount"])
        with localcontext() as ctx:
            ctx.prec = 100
            if row["pay_mode"] == "split":
                royalty = amount * Decimal(row["royalty_rate"])
            else:
                royalty = Decimal(0)
            settle_amount = amount - royalty
        return self._change(
            conn,
            row,
            "settled",
            reason or "",
            settle_status=SETTLE_DONE,
            settle_amount=money_text(settle_amount),
            royalty_amount=money_text(royalty),
        )

    def _do_refund(self, conn, row, reason):
        return self._change(conn, row, "refunded", reason or "", refund_status=REFUND_DONE)

    def _do_resend(self, conn, row, reason):
        last = conn.execute(
            "SELECT id FROM notifications WHERE order_id = ? ORDER BY id DESC LIMIT 1", (row["order_id"],)
        ).fetchone()
        if last is None:
            raise ApiError(409, f"order {row['order_id']} has had no callback yet, so there is nothing to resend")
        Outbox.enqueue(conn, last["id"], row["notify_url"])
        return row

    def _change(self, conn: sqlite3.Connection, row: sqlite3.Row, status: str, reason: str, **columns) -> sqlite3.Row:
        now = time.time()
        columns["updated_at"] = now
        assignments = ", ".join(f"{name} = ?" for name in columns)
        conn.execute(
            f"UPDATE orders SET {assignments} WHERE order_id = ?",
            (*columns.values(), row["order_id"]),
        )
        row = conn.execute("SELECT * FROM orders WHERE order_id = ?", (row["order_id"],)).fetchone()
        self._notify(conn, row, status, reason)
        return row

    # -- callbacks ----------------------------------------------------------

    def _notify(self, conn: sqlite3.Connection, row: sqlite3.Row, status: str, reason: str) -> None:
        sequence = conn.execute(
            "SELECT COUNT(*) FROM notifications WHERE order_id = ?", (row["order_id"],)
        ).fetchone()[0] + 1
        payload = {
            "status": status,
            "order_id": row["order_id"],
            "amount": row["amount"],
            "currency": row["currency"],
            "pay_mode": row["pay_mode"],
            "settle_amount": row["settle_amount"],
            "reason": reason,
            "expired": "true" if row["expired"] else "false",
            "notify_id": f"{row['order_id']}-{sequence}",
        }
        body = callback_body(payload)
        sponsor_key = conn.execute(
            "SELECT sponsor_key FROM communities WHERE id = ?", (row["community_id"],)
        ).fetchone()[0]
        cur = conn.execute(
            "INSERT INTO notifications (order_id, status, body, signature, created_at) VALUES (?, ?, ?, ?, ?)",
            (row["order_id"], status, body, body_signature(sponsor_key, body), time.time()),
        )
        faults = self._faults(conn, row["community_id"])
        first_attempt_at, marks = time.time(), []
        if faults.late_callbacks and not Outbox.has_held(conn, row["order_id"]):
            first_attempt_at += faults.late_hold
            marks.append("late")
        if faults.bad_signature:
            marks.append("bad-signature")
        Outbox.enqueue(conn, cur.lastrowid, row["notify_url"], first_attempt_at, ",".join(marks))
        if faults.duplicate_callbacks:
            Outbox.enqueue(conn, cur.lastrowid, row["notify_url"], first_attempt_at, ",".join([*marks, "duplicate"]))

    # -- faults -------------------------------------------------------------

    def _faults(self, conn: sqlite3.Connection, community_id: int) -> Faults:
        row = conn.execute("SELECT config FROM faults WHERE community_id = ?", (community_id,)).fetchone()
        if row is None:
            return self.settings.faults
        return Faults.coerce(json.loads(row["config"]))

    def _admin_community(self, conn: sqlite3.Connection, community_key: str | None) -> sqlite3.Row:
        if community_key is None:
            return conn.execute("SELECT * FROM communities WHERE is_demo = 1 ORDER BY id LIMIT 1").fetchone()
        row = conn.execute("SELECT * FROM communities WHERE community_key = ?", (community_key,)).fetchone()
        if row is None:
            raise ApiError(404, f"unknown community_key {_shown(community_key)}")
        return row

    def faults_for_key(self, community_key: str | None) -> Faults:
        """The faults in force for requests carrying `community_key` (the run's for an unknown key)."""
        with self.store.read() as conn:
            row = conn.execute("SELECT id FROM communities WHERE community_key = ?", (community_key,)).fetchone()
            return self.settings.faults if row is None else self._faults(conn, row["id"])

    def set_faults(self, community_key: str | None, changes: Mapping | None) -> dict:
        """Changes the faults of one community (the demo one when `community_key` is None).

        `changes` holds some members of :class:`Faults`; None goes back to the run's faults.
        """
        self.demo_community()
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

    def _after_change(self) -> None:
        self.on_notification()
