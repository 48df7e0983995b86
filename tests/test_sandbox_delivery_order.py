"""How the stand-in delivers callbacks: one at a time per order, in the order
the order changed, and each to the URL given, never following a redirect."""

from __future__ import annotations

import json
import sqlite3
import threading
from collections import Counter
from pathlib import Path

import pytest
from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.delivery import post_callback

import zentov_pay
from scripted_service import Recorded, Reply, ScriptedService

# Seconds after which a callback that never came fails the test instead of hanging it.
HANG = 300


def in_flight(db: Path, order_id: str) -> int:
    """How many of the order's deliveries the stand-in has claimed and not finished."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        return conn.execute(
            "SELECT COUNT(*) FROM deliveries d JOIN notifications n ON n.id = d.notification_id"
            " WHERE n.order_id = ? AND d.in_flight = 1",
            (order_id,),
        ).fetchone()[0]


def test_one_callback_per_order_at_a_time_in_order(tmp_path, monkeypatch):
    """The order's first callback is held unanswered while the order changes
    twice and another order is paid; the other order's callback arrives, so
    the stand-in has passed over the held order's later callbacks, which must
    wait. Once the first is answered they follow, in the order of the changes."""
    received: list[str] = []
    open_calls: Counter[str] = Counter()
    overlapping: list[str] = []
    lock = threading.Lock()
    arrived = {name: threading.Event() for name in ("first", "other", "last")}
    release_first = threading.Event()
    names: dict[str, str] = {}

    def respond(rec: Recorded) -> Reply:
        payload = json.loads(rec.body)
        order, notify_id = payload["order_id"], payload["notify_id"]
        with lock:
            received.append(f"{notify_id} {payload['status']}")
            open_calls[order] += 1
            if open_calls[order] > 1:
                overlapping.append(notify_id)
        if notify_id in names:
            arrived[names[notify_id]].set()
        if names.get(notify_id) == "first":
            release_first.wait()
        with lock:
            open_calls[order] -= 1
        return Reply(200, b"ok")

    receiver = ScriptedService()
    receiver.responder = respond
    db = tmp_path / "sandbox.sqlite3"
    try:
        with Sandbox(db=db, fast_retries=True) as sb:
            monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
            client = zentov_pay.Client(sb.community_key, sb.sponsor_key)
            orders = [client.create_payment(10.5, "CNY", "r@example.com", receiver.base_url + "/notify").order_id
                      for _ in range(2)]
            held, other = orders
            names.update({f"{held}-1": "first", f"{other}-1": "other", f"{held}-3": "last"})

            sb.pay(held)
            assert arrived["first"].wait(HANG), "the first callback never came"
            sb.settle(held)
            sb.refund(held)
            sb.pay(other)
            assert arrived["other"].wait(HANG), "the other order's callback never came"
            assert in_flight(db, held) == 1
            assert received == [f"{held}-1 paid", f"{other}-1 paid"]

            release_first.set()
            assert arrived["last"].wait(HANG), "the held order's last callback never came"
    finally:
        release_first.set()
        receiver.close()
    assert [r for r in received if r.startswith(held)] == [f"{held}-1 paid", f"{held}-2 settled", f"{held}-3 refunded"]
    assert overlapping == []


def test_a_callback_waiting_for_its_retry_holds_back_the_orders_later_ones(tmp_path, monkeypatch):
    """The paid callback is refused once; the order is settled while it waits
    for its retry. Settled must not overtake it."""
    received: list[str] = []
    done = threading.Event()
    state: dict[str, object] = {}

    def respond(rec: Recorded) -> Reply:
        payload = json.loads(rec.body)
        received.append(payload["status"])
        if len(received) == 1:
            state["sandbox"].settle(payload["order_id"])  # type: ignore[attr-defined]
            return Reply(500, b"not now")
        if payload["status"] == "settled":
            done.set()
        return Reply(200, b"ok")

    receiver = ScriptedService()
    receiver.responder = respond
    try:
        with Sandbox(db=tmp_path / "sandbox.sqlite3", fast_retries=True) as sb:
            state["sandbox"] = sb
            monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
            client = zentov_pay.Client(sb.community_key, sb.sponsor_key)
            order = client.create_payment(10.5, "CNY", "r@example.com", receiver.base_url + "/notify").order_id
            sb.pay(order)
            assert done.wait(HANG), "the settled callback never came"
    finally:
        receiver.close()
    assert received == ["paid", "paid", "settled"]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_post_callback_follows_no_redirect(service, status):
    def respond(rec: Recorded) -> Reply:
        if rec.path == "/moved":
            return Reply(200, b"moved here")
        return Reply(status, b"see /moved", {"Location": "/moved"})

    service.responder = respond
    assert post_callback(service.base_url + "/notify", b"{}", "0" * 64, 60.0)[:3] == (status, "", "see /moved")
    assert [(r.method, r.path) for r in service.requests] == [("POST", "/notify")]
