"""The callback outbox and its delivery worker, driven at random and held to a small model of what must go out.

The stand-in runs on a manual clock, so the model knows to the attempt what
happens at each step: per order, its callbacks in the order it changed, one
at a time; the head waiting for a retry holds back its own order only; a
failed attempt is retried after the fast schedule up to MAX_ATTEMPTS, then
the next callback of the order goes. After each step, once every attempt the
model expects has been recorded, the database and what the merchant received
must match the model exactly, whatever restarts and refused second stand-ins
came in between. A due callback must go out on a clock standing still,
whatever other orders hold, and while nothing is due the worker rests: a
sender that looks for work in a loop makes hundreds of passes in a blink.
"""

from __future__ import annotations

import json
import select
import shutil
import socket
import sqlite3
import tempfile
import threading
import time
from contextlib import closing
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule
from sandbox_wire import Wire

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.clock import ManualClock
from zentov_pay_sandbox.serving import DatabaseInUse, holder, lock_path

MAX_ATTEMPTS = 3
RETRY_DELAYS = (0.2, 0.4, 0.8, 1.6, 3.2, 6.4)  # the fast schedule, on the manual clock
CALLBACK_TIMEOUT = 0.5  # real seconds a merchant that never answers costs, and a stop during an attempt
MAX_ORDERS = 3  # few, so that changes pile up behind an order's head

QUIET_WITHIN = 10.0
"""Real seconds every due callback gets to be attempted and recorded (only a fault comes near it)."""
STILL_FOR = 0.05
"""Real seconds the worker is watched while nothing is due: a worker that spins makes hundreds of passes."""
STILL_PASSES = 8  # passes already under way when the watch starts, one per sender at most

OK, ERROR, SLOW, SILENT = "200", "500", "200 after 50 ms", "no answer"
STATUS_OF = {OK: 200, ERROR: 500, SLOW: 200, SILENT: None}
# Mostly answers that cost no real time; one that never answers costs CALLBACK_TIMEOUT an attempt.
ANSWERS = st.sampled_from([OK, ERROR, OK, ERROR, SLOW, OK, ERROR, SILENT])
SLOW_SECONDS = 0.05

EVENTS = {
    "pay": "paid", "fail": "failed", "cancel": "closed", "expire": "closed", "settle": "settled", "refund": "refunded"
}
VERBS = ("pay", "settle", "refund", "resend", "fail", "cancel", "expire")


def _gone(sock) -> bool:
    """Whether the other side has closed the connection (its read end shows EOF or a reset)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


class Merchant:
    """Notify endpoints on 127.0.0.1, one path per order, each answering as the test scripts it.

    Per path it keeps what arrived, in order, and notes every request that
    arrives while an earlier one of the same path is still open: neither
    answered yet nor given up by the sandbox. A path can be told to hold its
    next request open until the test releases it.
    """

    GIVE_UP = 30.0  # real seconds an open request is kept at most

    def __init__(self) -> None:
        self.answers: dict[str, str] = {}
        self.arrived: dict[str, list[tuple[str, str]]] = {}
        self.overlaps: list[str] = []
        self.cond = threading.Condition()
        self._holds: dict[str, threading.Event] = {}
        self._open: dict[str, list] = {}
        self._closing = threading.Event()
        merchant = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                merchant._serve(self)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def hold_next(self, path: str) -> threading.Event:
        """The next request of `path` stays open until the returned event is set, then gets 200."""
        release = threading.Event()
        with self.cond:
            self._holds[path] = release
        return release

    def wait_arrivals(self, path: str, count: int) -> None:
        give_up = time.monotonic() + QUIET_WITHIN
        with self.cond:
            while len(self.arrived.get(path, [])) < count:
                left = give_up - time.monotonic()
                assert left > 0, f"no callback arrived at /{path} within {QUIET_WITHIN} s"
                self.cond.wait(left)

    def _serve(self, request: BaseHTTPRequestHandler) -> None:
        path = request.path.lstrip("/")
        payload = json.loads(request.rfile.read(int(request.headers.get("Content-Length") or 0)))
        sock = request.connection
        with self.cond:
            still_open = [s for s in self._open.get(path, []) if not _gone(s)]
            if still_open:
                self.overlaps.append(
                    f"{payload['notify_id']} ({payload['status']}) arrived while an earlier callback"
                    " of its order was still open"
                )
            self._open[path] = still_open + [sock]
            self.arrived.setdefault(path, []).append((payload["status"], payload["notify_id"]))
            answer = self.answers[path]
            release = self._holds.pop(path, None)
            self.cond.notify_all()
        status = STATUS_OF[answer]
        if release is not None:
            status = 200 if self._stay_open(sock, release) else None
        elif answer == SILENT:
            self._stay_open(sock, None)
        elif answer == SLOW:
            self._closing.wait(SLOW_SECONDS)
        with self.cond:  # done before the answer goes: the sandbox sends nothing more of the order until it has it
            if sock in self._open[path]:
                self._open[path].remove(sock)
        if status is not None:
            try:
                request.send_response(status)
                request.send_header("Content-Length", "2")
                request.end_headers()
                request.wfile.write(b"ok")
            except OSError:
                pass

    def _stay_open(self, sock, release: threading.Event | None) -> bool:
        """Keeps the request open until released (True) or given up by the sandbox (False)."""
        give_up = time.monotonic() + self.GIVE_UP
        while time.monotonic() < give_up and not self._closing.is_set():
            if release is not None and release.is_set():
                return True
            readable, _, _ = select.select([sock], [], [], 0.02)
            if readable:
                return False
        return False

    def close(self) -> None:
        self._closing.set()
        self.server.shutdown()
        self.server.server_close()


@dataclass
class Order:
    order_id: str
    path: str
    pay: str = "pending"
    settled: bool = False
    refunded: bool = False
    composed: int = 0  # callbacks composed so far: the last one's sequence
    last: tuple[str, str] | None = None  # (status, notify_id) of the last callback composed
    arrived: list[tuple[str, str]] = field(default_factory=list)

    def allows(self, verb: str) -> bool:
        if verb in ("pay", "fail", "cancel", "expire"):
            return self.pay == "pending"
        if verb == "settle":
            return self.pay == "paid" and not self.settled and not self.refunded
        if verb == "refund":
            return self.pay == "paid" and not self.refunded
        return self.last is not None  # resend

    def move(self, verb: str) -> tuple[str, str]:
        """What the order looks like after `verb`; the (status, notify_id) of the callback it queues."""
        if verb == "resend":
            return self.last
        if verb == "settle":
            self.settled = True
        elif verb == "refund":
            self.refunded = True
        else:
            self.pay = EVENTS[verb]
        self.composed += 1
        self.last = (EVENTS[verb], f"{self.order_id}-{self.composed}")
        return self.last


@dataclass
class Callback:
    """One delivery as the model expects it."""

    order: Order
    status: str
    notify_id: str
    due: float
    state: str = "pending"
    answers: list[int | None] = field(default_factory=list)  # each recorded attempt's HTTP status


class OutboxMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.dir = Path(tempfile.mkdtemp(prefix="outbox-model-"))
        self.db = str(self.dir / "sandbox.sqlite3")
        self.clock = ManualClock()
        self.merchant = Merchant()
        self.orders: list[Order] = []
        self.callbacks: list[Callback] = []
        self.sb: Sandbox | None = None
        self._start()

    def teardown(self) -> None:
        try:
            if self.sb is not None:
                self.sb.stop()
        finally:
            self.merchant.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    # -- the stand-in ---------------------------------------------------------

    def _sandbox(self) -> Sandbox:
        return Sandbox(
            db=self.db,
            port=0,
            fast_retries=True,
            clock=self.clock,
            callback_timeout=CALLBACK_TIMEOUT,
            max_attempts=MAX_ATTEMPTS,
            expire_after=0,
        )

    def _start(self) -> None:
        self.sb = self._sandbox().start()
        self.wire = Wire(self.sb.base_url, self.sb.community_key, self.sb.sponsor_key)

    def _apply(self, order: Order, verb: str) -> None:
        """Moves the order on in the stand-in and in the model."""
        self.sb.apply(order.order_id, verb)
        status, notify_id = order.move(verb)
        self.callbacks.append(Callback(order, status, notify_id, self.clock.time()))

    def _idle_order(self) -> Order | None:
        """An order answering 200 with nothing waiting and a move left: its next callback goes at once."""
        for order in self.orders:
            waiting = any(c.order is order and c.state == "pending" for c in self.callbacks)
            if not waiting and STATUS_OF[self.merchant.answers[order.path]] == 200 and _next_move(order):
                return order
        return None

    def _hold_an_attempt(self) -> tuple[Order, threading.Event] | None:
        """Puts one attempt in flight and keeps it there until the returned event is set."""
        order = self._idle_order()
        if order is None:
            return None
        release = self.merchant.hold_next(order.path)
        self._apply(order, _next_move(order))
        self.merchant.wait_arrivals(order.path, len(order.arrived) + 1)
        (row,) = [r for r in self._rows() if r["in_flight"]]
        assert (row["order_id"], row["claimed_by"]) == (order.order_id, self.sb.instance_id)
        return order, release

    # -- rules ----------------------------------------------------------------

    @precondition(lambda self: len(self.orders) < MAX_ORDERS)
    @rule(answer=ANSWERS)
    def create_order(self, answer):
        path = f"o{len(self.orders)}"
        self.merchant.answers[path] = answer
        order_id = self.wire.create_ok(
            user_notify_url=f"{self.merchant.base}/{path}", timestamp=str(int(self.clock.time()))
        )
        self.orders.append(Order(order_id, path))

    @precondition(lambda self: self.orders)
    @rule(moves=st.lists(st.tuples(st.integers(0, MAX_ORDERS - 1), st.integers(0, 3)), min_size=1, max_size=8))
    def move(self, moves):
        """A few changes in a row, as an app makes them, before the worker has caught up; each one the order allows."""
        for which, pick in moves:
            order = self.orders[which % len(self.orders)]
            verbs = [verb for verb in VERBS if order.allows(verb)]
            if verbs:
                self._apply(order, verbs[pick % len(verbs)])

    @precondition(lambda self: self.orders)
    @rule(which=st.integers(0, MAX_ORDERS - 1), answer=ANSWERS)
    def answer_with(self, which, answer):
        self.merchant.answers[self.orders[which % len(self.orders)].path] = answer

    @rule(seconds=st.sampled_from([0.2, 0.4, 1.0, 7.0, 3600.0]))
    def advance(self, seconds):
        self.clock.advance(seconds)

    @rule(during_attempt=st.sampled_from([False] * 7 + [True]))  # an attempt cut by the stop costs CALLBACK_TIMEOUT
    def restart(self, during_attempt):
        held = self._hold_an_attempt() if during_attempt else None
        self.sb.stop()
        self.sb = None
        rows = self._rows()
        assert not [r["id"] for r in rows if r["in_flight"] or r["claimed_by"]], "claims left behind by a stop"
        if held is not None:
            order, release = held
            release.set()
            callback = self.callbacks[-1]
            assert callback.order is order and rows[-1]["order_id"] == order.order_id
            order.arrived.append((callback.status, callback.notify_id))
            if rows[-1]["attempts"]:  # it ran out of time before the stop cut it: recorded as failed
                callback.answers.append(None)
                callback.due = self.clock.time() + RETRY_DELAYS[0]
        self._start()

    @rule(during_attempt=st.booleans())
    def second_sandbox_is_refused(self, during_attempt):
        held = self._hold_an_attempt() if during_attempt else None
        before, lock_text = self._snapshot(), lock_path(self.db).read_text()
        with pytest.raises(DatabaseInUse):
            self._sandbox().start()
        assert self._snapshot() == before
        assert lock_path(self.db).read_text() == lock_text == f"{self.sb.instance_id} {self.sb.base_url}"
        assert holder(self.db) == lock_text
        if held is not None:
            held[1].set()

    @precondition(lambda self: any(c.state == "pending" for c in self.callbacks))
    @rule()
    def stand_still(self):
        """With callbacks waiting for a later time and the clock standing still, the worker rests."""
        before, passes = self._rows(), self.sb._worker.passes
        changed = self.sb.service.outbox.changed
        until = time.monotonic() + STILL_FOR
        with changed:
            while (left := until - time.monotonic()) > 0:
                changed.wait(left)  # an attempt recorded would wake it
        assert self._rows() == before, "an attempt was made with nothing due"
        self._check_rested(passes, f"{STILL_FOR} s with nothing due")

    # -- the model ------------------------------------------------------------

    def _run_model(self) -> None:
        """Every attempt due now: each order's oldest pending callback, once its time has come."""
        now = self.clock.time()
        while True:
            heads = {}
            for c in self.callbacks:
                if c.state == "pending":
                    heads.setdefault(id(c.order), c)
            due = [c for c in heads.values() if c.due <= now]
            if not due:
                return
            for c in due:
                status = STATUS_OF[self.merchant.answers[c.order.path]]
                c.order.arrived.append((c.status, c.notify_id))
                c.answers.append(status)
                if status == 200:
                    c.state = "delivered"
                elif len(c.answers) >= MAX_ATTEMPTS:
                    c.state = "failed"
                else:
                    c.due = now + RETRY_DELAYS[len(c.answers) - 1]

    # -- what the stand-in did --------------------------------------------------

    def _rows(self) -> list[dict]:
        with closing(sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)) as conn:
            conn.row_factory = sqlite3.Row
            rows = [
                dict(r)
                for r in conn.execute(
                    "SELECT d.id, d.order_id, d.state, d.attempts, d.next_attempt_at, d.in_flight, d.claimed_by,"
                    " n.status, n.body FROM deliveries d JOIN notifications n ON n.id = d.notification_id ORDER BY d.id"
                )
            ]
            answers: dict[int, list] = {}
            for a in conn.execute("SELECT delivery_id, http_status FROM attempts ORDER BY delivery_id, number"):
                answers.setdefault(a["delivery_id"], []).append(a["http_status"])
        for r in rows:
            r["answers"] = answers.get(r["id"], [])
            r["notify_id"] = json.loads(r.pop("body"))["notify_id"]
        return rows

    def _snapshot(self) -> list:
        with closing(sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)) as conn:
            return [
                conn.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall()
                for table in ("meta", "communities", "orders", "notifications", "deliveries", "attempts", "faults")
            ]

    def _check_rested(self, passes_before: int, during: str) -> None:
        made = self.sb._worker.passes - passes_before
        assert made <= STILL_PASSES, f"the worker made {made} passes in {during}: it spins"

    def _wait_until_quiet(self) -> list[dict]:
        """The deliveries once none is in flight and no order's head is due; fails if one stays due."""
        changed = self.sb.service.outbox.changed
        give_up = time.monotonic() + QUIET_WITHIN
        with changed:
            while True:
                rows = self._rows()
                now, heads = self.clock.time(), {}
                for r in rows:
                    if r["state"] == "pending":
                        heads.setdefault(r["order_id"], r)
                busy = [r for r in rows if r["in_flight"]] + [
                    r for r in heads.values() if not r["in_flight"] and r["next_attempt_at"] <= now
                ]
                if not busy:
                    return rows
                assert time.monotonic() < give_up, (
                    f"due callbacks not attempted within {QUIET_WITHIN} s on a clock standing still:"
                    f" {[(r['notify_id'], r['status'], 'in flight' if r['in_flight'] else 'due') for r in busy]}"
                )
                passes = self.sb._worker.passes
                if not changed.wait(0.25):  # woken by each attempt recorded
                    self._check_rested(passes, "0.25 s without an attempt recorded")  # resting, or sending

    @invariant()
    def everything_expected_went_out_in_order(self):
        self._run_model()
        rows = self._wait_until_quiet()
        with self.merchant.cond:
            assert self.merchant.overlaps == []
            for order in self.orders:
                assert self.merchant.arrived.get(order.path, []) == order.arrived, order.order_id
        seen = [
            (r["order_id"], r["status"], r["notify_id"], r["state"], r["answers"],
             round(r["next_attempt_at"], 6) if r["state"] == "pending" else None)
            for r in rows
        ]
        expected = [
            (c.order.order_id, c.status, c.notify_id, c.state, c.answers,
             round(c.due, 6) if c.state == "pending" else None)
            for c in self.callbacks
        ]
        assert seen == expected
        assert [len(r["answers"]) for r in rows] == [r["attempts"] for r in rows]


def _next_move(order: Order) -> str | None:
    return next((verb for verb in ("pay", "settle", "refund", "resend") if order.allows(verb)), None)


OutboxMachine.TestCase.settings = settings(
    max_examples=50,
    stateful_step_count=30,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
TestOutboxModel = OutboxMachine.TestCase
