"""Signed callbacks: format, signature, retries with backoff, giving up, resending, surviving restarts."""

import json
import time

from sandbox_wire import Receiver, Wire, closed_port
from sandbox_wire import sign

from zentov_pay_sandbox import Sandbox

REQUIRED = {"status", "order_id", "amount", "settle_amount", "reason", "expired"}


def test_callback_body_and_signature(sandbox, wire, receiver):
    order_id = wire.create_ok(amount="0.1", user_notify_url=receiver.url + "?shop=7")
    sandbox.fail(order_id, reason="carte refusée ✗")
    (call,) = receiver.wait_for(1)

    assert call["path"] == "/notify?shop=7"
    assert call["headers"]["Content-Type"] == "application/json"
    body = call["body"]
    assert call["headers"]["X-Zentov-Signature"] == sign(body, sandbox.sponsor_key)
    payload = json.loads(body.decode("utf-8"))
    assert REQUIRED <= set(payload)
    assert all(isinstance(v, str) for v in payload.values())
    assert {k: payload[k] for k in REQUIRED} == {
        "status": "failed",
        "order_id": order_id,
        "amount": "0.1",
        "settle_amount": "0",
        "reason": "carte refusée ✗",
        "expired": "false",
    }
    assert "carte refusée ✗".encode("utf-8") in body  # sent as UTF-8, not \u escapes
    assert wire.order(order_id)["fail_reason"] == "carte refusée ✗"

    (delivery,) = sandbox.wait_for_deliveries(order_id)
    assert delivery["body"].encode("utf-8") == body and delivery["state"] == "delivered"


def test_receiver_failing_twice_gets_exactly_three_attempts(sandbox, wire):
    receiver = Receiver(statuses=[500, 503])
    try:
        order_id = wire.create_ok(user_notify_url=receiver.url)
        sandbox.pay(order_id)
        calls = receiver.wait_for(3)
        (delivery,) = sandbox.wait_for_deliveries(order_id)
        time.sleep(0.5)  # nothing more may follow an acknowledged callback
        assert len(receiver.calls) == 3
    finally:
        receiver.close()

    assert [c["answered"] for c in calls] == [500, 503, 200]
    assert len({c["body"] for c in calls}) == 1
    assert len({c["headers"]["X-Zentov-Signature"] for c in calls}) == 1
    assert delivery["state"] == "delivered"
    assert [a["http_status"] for a in delivery["attempts"]] == [500, 503, 200]
    assert [a["number"] for a in delivery["attempts"]] == [1, 2, 3]
    gaps = [b["at"] - a["at"] for a, b in zip(calls, calls[1:])]
    assert 0.18 <= gaps[0] < 1.5 and 0.38 <= gaps[1] < 2.0, gaps


def test_gives_up_after_max_attempts_and_resend_starts_again(tmp_path):
    port = closed_port()
    with Sandbox(db=tmp_path / "g.sqlite3", port=0, fast_retries=True, max_attempts=3) as sb:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        order_id = wire.create_ok(user_notify_url=f"http://127.0.0.1:{port}/notify")
        sb.pay(order_id)
        (delivery,) = sb.wait_for_deliveries(order_id, timeout=10)
        assert delivery["state"] == "failed"
        assert len(delivery["attempts"]) == 3
        assert all(a["http_status"] is None and "ConnectionRefused" in a["error"] for a in delivery["attempts"])

        sb.resend(order_id)
        first, second = sb.wait_for_deliveries(order_id, timeout=10)
        assert (second["body"], second["signature"]) == (first["body"], first["signature"])
        assert second["state"] == "failed" and len(second["attempts"]) == 3


def test_resend_repeats_the_last_callback_byte_for_byte(sandbox, wire, receiver):
    order_id = wire.create_ok(user_notify_url=receiver.url)
    sandbox.pay(order_id)
    receiver.wait_for(1)
    sandbox.resend(order_id)
    first, second = receiver.wait_for(2)
    assert first["body"] == second["body"]
    assert first["headers"]["X-Zentov-Signature"] == second["headers"]["X-Zentov-Signature"]
    assert json.loads(second["body"])["notify_id"] == f"{order_id}-1"


def test_pending_delivery_survives_a_restart(tmp_path):
    db = tmp_path / "restart.sqlite3"
    receiver = Receiver()
    receiver.default = 500  # the merchant is down at first
    try:
        with Sandbox(db=db, port=0, fast_retries=True) as first:
            keys = (first.community_key, first.sponsor_key)
            wire = Wire(first.base_url, *keys)
            order_id = wire.create_ok(user_notify_url=receiver.url)
            first.pay(order_id)
            receiver.wait_for(1)
        calls_while_down = len(receiver.calls)
        (pending,) = [d for d in _deliveries(db) if d["order_id"] == order_id]
        assert pending["state"] == "pending"

        receiver.default = 200  # the merchant is back; so is the sandbox, on another port
        with Sandbox(db=db, port=0, fast_retries=True) as second:
            assert (second.community_key, second.sponsor_key) == keys
            (delivery,) = second.wait_for_deliveries(order_id, timeout=15)
            assert delivery["state"] == "delivered"
            assert len(delivery["attempts"]) == calls_while_down + 1
            assert Wire(second.base_url, *keys).order(order_id)["pay_status"] == 1
    finally:
        receiver.close()
    assert receiver.calls[-1]["answered"] == 200
    assert receiver.calls[-1]["headers"]["X-Zentov-Signature"] == sign(receiver.calls[-1]["body"], keys[1])


def _deliveries(db):
    from zentov_pay_sandbox.service import Service
    from zentov_pay_sandbox.store import Store

    store = Store(db)
    try:
        return Service(store).outbox.deliveries()
    finally:
        store.close()
