"""SQLite storage of the sandbox: one connection shared by all threads behind a lock."""

from __future__ import annotations

import os
import sqlite3
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

SCHEMA_VERSION = "1"

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS communities (
    id            INTEGER PRIMARY KEY,
    name          TEXT NOT NULL,
    community_key TEXT NOT NULL UNIQUE,
    sponsor_key   TEXT NOT NULL,
    is_demo       INTEGER NOT NULL DEFAULT 0,
    created_at    REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS nonces (
    community_id INTEGER NOT NULL REFERENCES communities(id),
    nonce        TEXT NOT NULL,
    seen_at      REAL NOT NULL,
    PRIMARY KEY (community_id, nonce)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS nonces_by_age ON nonces (community_id, seen_at);
CREATE TABLE IF NOT EXISTS orders (
    order_id          TEXT PRIMARY KEY,
    community_id      INTEGER NOT NULL REFERENCES communities(id),
    amount            TEXT NOT NULL,
    currency          TEXT NOT NULL,
    recipient_account TEXT NOT NULL,
    notify_url        TEXT NOT NULL,
    return_url        TEXT,
    pay_mode          TEXT NOT NULL,
    royalty_rate      TEXT NOT NULL,
    pay_status        INTEGER NOT NULL DEFAULT 0,
    settle_status     INTEGER NOT NULL DEFAULT 0,
    refund_status     INTEGER NOT NULL DEFAULT 0,
    settle_amount     TEXT NOT NULL DEFAULT '0',
    royalty_amount    TEXT NOT NULL DEFAULT '0',
    fail_reason       TEXT NOT NULL DEFAULT '',
    expired           INTEGER NOT NULL DEFAULT 0,
    created_at        REAL NOT NULL,
    expires_at        REAL,
    updated_at        REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS orders_by_status ON orders (pay_status, expires_at);
CREATE TABLE IF NOT EXISTS notifications (
    id         INTEGER PRIMARY KEY,
    order_id   TEXT NOT NULL REFERENCES orders(order_id),
    status     TEXT NOT NULL,
    body       BLOB NOT NULL,
    signature  TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS notifications_by_order ON notifications (order_id, id);
CREATE TABLE IF NOT EXISTS deliveries (
    id              INTEGER PRIMARY KEY,
    notification_id INTEGER NOT NULL REFERENCES notifications(id),
    order_id        TEXT NOT NULL,
    url             TEXT NOT NULL,
    state           TEXT NOT NULL DEFAULT 'pending',
    attempts        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at REAL,
    in_flight       INTEGER NOT NULL DEFAULT 0,
    created_at      REAL NOT NULL,
    finished_at     REAL,
    fault           TEXT NOT NULL DEFAULT '',
    claimed_by      TEXT
);
CREATE INDEX IF NOT EXISTS deliveries_due ON deliveries (state, next_attempt_at);
CREATE TABLE IF NOT EXISTS attempts (
    id          INTEGER PRIMARY KEY,
    delivery_id INTEGER NOT NULL REFERENCES deliveries(id),
    number      INTEGER NOT NULL,
    at          REAL NOT NULL,
    http_status INTEGER,
    error       TEXT NOT NULL DEFAULT '',
    response    TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_by_delivery ON attempts (delivery_id, number);
CREATE TABLE IF NOT EXISTS faults (
    community_id INTEGER PRIMARY KEY REFERENCES communities(id),
    config       TEXT NOT NULL
);
"""


BUSY_TIMEOUT = 5.0
"""Seconds a statement waits for another process's lock on the file before giving up."""


class StoreError(Exception):
    """The database cannot be opened or used as the sandbox's: one line that says why."""


def _create_private(path: Path) -> None:
    """Creates an empty file readable by its owner only (the database holds the sponsor keys)."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass


class Store:
    """Serialises every statement through one connection and one re-entrant lock.

    Writes go through :meth:`tx` (``BEGIN IMMEDIATE`` .. ``COMMIT``); reads
    through :meth:`read`. A file database runs in WAL mode so that the command
    line tools can read it while a server writes.
    """

    def __init__(self, path: str | Path) -> None:
        self.path = str(path)
        self.in_memory = self.path == ":memory:" or self.path.startswith("file::memory:")
        self._lock = threading.RLock()
        self._depth = 0
        try:
            self._conn = self._open()
        except (OSError, sqlite3.Error, UnicodeError) as exc:
            raise StoreError(f"cannot use {self.path} as the sandbox's database: {_reason(exc)}") from None
        try:
            self._prepare()
        except StoreError:
            self._conn.close()
            raise
        except sqlite3.Error as exc:
            self._conn.close()
            raise StoreError(f"cannot use {self.path} as the sandbox's database: {_reason(exc)}") from None

    def _open(self) -> sqlite3.Connection:
        if not self.in_memory:
            file = Path(self.path).expanduser()
            file.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            if file.is_dir():
                raise IsADirectoryError(21, "it is a folder")
            _create_private(file)
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None, check_same_thread=False)
        conn.row_factory = sqlite3.Row
        return conn

    def _prepare(self) -> None:
        self._conn.execute(f"PRAGMA busy_timeout = {int(BUSY_TIMEOUT * 1000)}")
        self._conn.execute("PRAGMA foreign_keys = ON")
        tables = {r[0] for r in self._conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if tables and ("meta" not in tables or not self._conn.execute(
            "SELECT 1 FROM meta WHERE key = 'schema_version'"
        ).fetchone()):
            raise StoreError(
                f"{self.path} is an SQLite database of another program (tables {', '.join(sorted(tables)[:5])});"
                " pass another --db"
            )
        if not self.in_memory:
            # no fsync while the file is being set up: a crash then leaves nothing worth keeping
            self._conn.execute("PRAGMA synchronous = OFF")
            self._conn.execute("PRAGMA journal_mode = WAL")
        with self.tx() as conn:
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    conn.execute(statement)
            conn.execute(
                "INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', ?)",
                (SCHEMA_VERSION,),
            )
            _upgrade(conn)
        if not self.in_memory:
            self._conn.execute("PRAGMA synchronous = NORMAL")  # WAL: a commit survives a crash of the process

    @contextmanager
    def tx(self) -> Iterator[sqlite3.Connection]:
        """A write transaction; nested use joins the outer one."""
        with self._lock:
            if self._depth:
                self._depth += 1
                try:
                    yield self._conn
                finally:
                    self._depth -= 1
                return
            self._conn.execute("BEGIN IMMEDIATE")
            self._depth = 1
            try:
                yield self._conn
            except BaseException:
                self._depth = 0
                self._conn.execute("ROLLBACK")
                raise
            self._depth = 0
            self._conn.execute("COMMIT")

    @contextmanager
    def read(self) -> Iterator[sqlite3.Connection]:
        with self._lock:
            yield self._conn

    def get_meta(self, key: str) -> str | None:
        with self.read() as conn:
            row = conn.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return None if row is None else row["value"]

    def set_meta(self, key: str, value: str | None) -> None:
        with self.tx() as conn:
            if value is None:
                conn.execute("DELETE FROM meta WHERE key = ?", (key,))
            else:
                conn.execute(
                    "INSERT INTO meta (key, value) VALUES (?, ?) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    (key, value),
                )

    def close(self) -> None:
        with self._lock:
            self._conn.close()


def _upgrade(conn: sqlite3.Connection) -> None:
    """Brings a database made by an earlier version up to today's tables, in place."""
    columns = {row["name"] for row in conn.execute("PRAGMA table_info(deliveries)")}
    if "fault" not in columns:  # deliveries record the faults that shaped them
        conn.execute("ALTER TABLE deliveries ADD COLUMN fault TEXT NOT NULL DEFAULT ''")
    if "order_id" not in columns:  # each delivery names its order, so that an order's head is one index away
        conn.execute("ALTER TABLE deliveries ADD COLUMN order_id TEXT NOT NULL DEFAULT ''")
        conn.execute(
            "UPDATE deliveries SET order_id = (SELECT order_id FROM notifications WHERE id = notification_id)"
        )
    if "claimed_by" not in columns:  # a claim names the sandbox that made it
        conn.execute("ALTER TABLE deliveries ADD COLUMN claimed_by TEXT")
    # the pending deliveries of each order, oldest first: the heads the worker claims
    conn.execute(
        "CREATE INDEX IF NOT EXISTS deliveries_heads ON deliveries (order_id, id) WHERE state = 'pending'"
    )


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror[:1].lower() + exc.strerror[1:]
    text = str(exc)
    if text == "file is not a database":
        return "it is not an SQLite database"
    if text == "unable to open database file":
        return "the file cannot be opened or created there"
    return text
