"""Every callback is either sent or failed with a reason, whatever its URL; a slow receiver holds a sender, and stop(), for one deadline at most."""

from __future__ import annotations

import logging
import sqlite3
import threading

import pytest
from sandbox_wire import LogWatch, Receiver, Wire

from zentov_pay_sandbox import Sandbox

BAD_HOSTS = ["a..b", ".example", "x" * 64 + ".example", "。"]


@pytest.mark.parametrize(
    "suffix, arrives_as",
    [("/café", "/caf%C3%A9"), ("/notify?q=é", "/notify?q=%C3%A9"), ("/n%C3%A9?a=%20b", "/n%C3%A9?a=%20b")],
    ids=["path", "query", "already encoded"],
)
def test_a_notify_url_beyond_ascii_is_sent_percent_encoded(sandbox, wire, receiver, suffix, arrives_as):
    url = receiver.url.rsplit("/", 1)[0] + suffix
    order_id = wire.create_ok(user_notify_url=url)
    sandbox.pay(order_id)
    (call,) = receiver.wait_for(1)
    assert call["path"] == arrives_as
    (delivery,) = sandbox.wait_for_deliveries(order_id)
    assert delivery["state"] == "delivered"


@pytest.mark.parametrize("field", ["user_notify_url", "return_url"])
@pytest.mark.parametrize("host", BAD_HOSTS, ids=["empty label", "leading dot", "64-character label", "ideographic dot"])
def test_a_host_name_that_can_never_be_looked_up_is_refused_at_create(sandbox, wire, field, host):
    status, body = wire.create(**{field: f"http://{host}/n"})
    assert status == 400
    assert body["detail"].startswith(f"{field} has a host name that can never be looked up"), body
    assert sandbox.orders() == []


def test_a_stored_url_that_cannot_be_sent_to_fails_its_delivery_at_once_and_says_so(tmp_path, receiver):
    """A database written before URLs were checked may hold one; the delivery ends, logged, and the next goes."""
    db = tmp_path / "sandbox.sqlite3"
    with Sandbox(db=db, port=0, fast_retries=True) as sb:
        wire = Wire.of(sb)
        order_id = wire.create_ok(user_notify_url=receiver.url)
        with sqlite3.connect(db) as conn:
            conn.execute("UPDATE orders SET notify_url = 'http://a..b/notify' WHERE order_id = ?", (order_id,))
        with LogWatch("zentov_pay_sandbox", logging.WARNING) as warnings:
            sb.pay(order_id)
            (delivery,) = sb.wait_for_deliveries(order_id)
            warnings.wait_for(lambda message: order_id in message and "failed" in message)
        assert delivery["state"] == "failed"
        (attempt,) = delivery["attempts"]
        assert "can never be looked up" in attempt["error"]

        # the order's later callbacks are not stuck behind it
        with sqlite3.connect(db) as conn:
            conn.execute("UPDATE orders SET notify_url = ? WHERE order_id = ?", (receiver.url, order_id))
        sb.settle(order_id)
        (call,) = receiver.wait_for(1)
        assert b'"status":"settled"' in call["body"]


def test_trickling_receivers_are_cut_at_the_deadline_and_stop_does_not_wait_for_them(tmp_path):
    trickler = Receiver(trickle=0.2)  # each byte well within the 1 s time-out a per-read limit would restart
    healthy = Receiver()
    sb = Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, fast_retries=True, callback_timeout=1.0, max_attempts=1)
    stopped = threading.Event()
    try:
        sb.start()
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        slow = [wire.create_ok(user_notify_url=trickler.url) for _ in range(8)]  # as many as there are senders
        for order_id in slow:
            sb.pay(order_id)
        trickler.wait_for_arrivals(len(slow))
        order_id = wire.create_ok(user_notify_url=healthy.url)
        sb.pay(order_id)
        healthy.wait_for(1, timeout=30)
        for order_id in slow:
            (delivery,) = sb.wait_for_deliveries(order_id, timeout=30)
            assert delivery["state"] == "failed"
            assert delivery["attempts"][0]["error"] == "no whole answer within 1 s"

        # an attempt in flight when the stand-in stops is waited for until its deadline, no longer
        more = wire.create_ok(user_notify_url=trickler.url)
        sb.pay(more)
        trickler.wait_for_arrivals(len(slow) + 1)
        threading.Thread(target=lambda: (sb.stop(), stopped.set()), daemon=True).start()
        assert stopped.wait(30), "stop() hangs on a callback in flight"
    finally:
        trickler.close()
        healthy.close()
        if not stopped.is_set():
            sb.stop()
    with sqlite3.connect(tmp_path / "sandbox.sqlite3") as conn:  # the cut callback waits for the next start
        rows = conn.execute(
            "SELECT d.state, d.attempts, d.in_flight FROM deliveries d JOIN notifications n ON n.id = d.notification_id"
            " WHERE n.order_id = ?",
            (more,),
        ).fetchall()
    assert rows == [("pending", 0, 0)]
