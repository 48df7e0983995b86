"""Signed callbacks: format, signature, retries with backoff, giving up, resending, surviving restarts."""

import json

import pytest
from sandbox_wire import Receiver, Wire, free_port, play_out, sign, turn_to, wait_for_attempts, wait_until_quiet

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.clock import ManualClock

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


def test_receiver_failing_twice_gets_exactly_three_attempts(manual):
    with Receiver(statuses=[500, 503]) as receiver:
        order_id = Wire.of(manual).create_ok(user_notify_url=receiver.url)
        manual.pay(order_id)
        for made, delay in ((1, 0.2), (2, 0.4)):  # the fast schedule: 0.2 s, then 0.4 s
            (delivery,) = wait_for_attempts(manual, order_id, made)
            due = delivery["next_attempt_at"]
            assert due == pytest.approx(delivery["attempts"][-1]["at"] + delay)
            turn_to(manual, due - delay / 2)  # halfway to the retry, nothing goes
            wait_until_quiet(manual)
            assert len(receiver.calls) == made
            turn_to(manual, due)
        calls = receiver.wait_for(3)
        (delivery,) = manual.wait_for_deliveries(order_id)
        manual.clock.advance(3600)  # nothing more may follow an acknowledged callback, however long one waits
        wait_until_quiet(manual)
        assert len(receiver.calls) == 3

    assert [c["answered"] for c in calls] == [500, 503, 200]
    assert len({c["body"] for c in calls}) == 1
    assert len({c["headers"]["X-Zentov-Signature"] for c in calls}) == 1
    assert delivery["state"] == "delivered"
    assert [a["http_status"] for a in delivery["attempts"]] == [500, 503, 200]
    assert [a["number"] for a in delivery["attempts"]] == [1, 2, 3]
    at = [a["at"] for a in delivery["attempts"]]
    assert [b - a for a, b in zip(at, at[1:])] == pytest.approx([0.2, 0.4])


def test_gives_up_after_max_attempts_and_resend_starts_again(tmp_path):
    port = free_port()
    with Sandbox(db=tmp_path / "g.sqlite3", port=0, fast_retries=True, max_attempts=3, clock=ManualClock()) as sb:
        wire = Wire.of(sb)
        order_id = wire.create_ok(user_notify_url=f"http://127.0.0.1:{port}/notify")
        sb.pay(order_id)
        (delivery,) = play_out(sb, order_id)
        assert delivery["state"] == "failed"
        assert len(delivery["attempts"]) == 3
        assert all(a["http_status"] is None and "ConnectionRefused" in a["error"] for a in delivery["attempts"])

        sb.resend(order_id)
        first, second = play_out(sb, order_id)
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
    clock = ManualClock()  # the retry waits for the clock, in the first sandbox and in the second
    with Receiver(default=500) as receiver:  # the merchant is down at first
        with Sandbox(db=db, port=0, fast_retries=True, clock=clock) as first:
            keys = (first.community_key, first.sponsor_key)
            order_id = Wire.of(first).create_ok(user_notify_url=receiver.url)
            first.pay(order_id)
            wait_for_attempts(first, order_id, 1)
        calls_while_down = len(receiver.calls)
        (pending,) = [d for d in _deliveries(db) if d["order_id"] == order_id]
        assert pending["state"] == "pending" and calls_while_down == 1

        receiver.default = 200  # the merchant is back; so is the sandbox, on another port
        with Sandbox(db=db, port=0, fast_retries=True, clock=clock) as second:
            assert (second.community_key, second.sponsor_key) == keys
            (delivery,) = play_out(second, order_id)
            assert delivery["state"] == "delivered"
            assert len(delivery["attempts"]) == calls_while_down + 1
            assert Wire(second.base_url, *keys).order(order_id)["pay_status"] == 1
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
