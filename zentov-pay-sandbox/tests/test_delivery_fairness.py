"""Every order's callbacks go out whatever other orders hold; an idle worker sleeps; a hung lookup costs one deadline.

The stand-in runs on a manual clock here: a retry comes due only when the test
turns the clock, so "A waits for its retry" holds for as long as the test looks.
"""

from __future__ import annotations

import socket
import threading

import pytest
from sandbox_wire import Receiver, Wire

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.clock import ManualClock


@pytest.fixture
def manual(tmp_path):
    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, fast_retries=True, clock=ManualClock()) as sb:
        yield sb


@pytest.fixture
def failing():
    receiver = Receiver()
    receiver.default = 500
    yield receiver
    receiver.close()


def attempted(sb: Sandbox, order_id: str) -> int:
    return sum(len(d["attempts"]) for d in sb.deliveries(order_id))


def block_with_retries(sb: Sandbox, wire: Wire, receiver: Receiver, queued: list[str]) -> str:
    """An order whose first callback failed and waits for its retry, with `queued` moves behind it."""
    order_id = wire.create_ok(user_notify_url=receiver.url)
    sb.pay(order_id)
    with sb.service.outbox.changed:
        sb.service.outbox.changed.wait_for(lambda: attempted(sb, order_id) == 1, timeout=30)
    for verb in queued:
        sb.apply(order_id, verb)
    return order_id


@pytest.mark.parametrize(
    "blocked, queued, faults",
    [
        (1, ["settle", "refund", "resend", "resend"], {}),  # one order with a long queue behind its retry
        (4, ["settle"], {}),  # four orders, each with one callback behind its retry
        (2, ["settle", "refund"], {"duplicate_callbacks": True}),  # every callback queued twice
    ],
    ids=["one-long-queue", "four-orders", "duplicates"],
)
def test_an_order_waiting_for_its_retry_holds_back_no_other_order(manual, failing, blocked, queued, faults):
    wire = Wire(manual.base_url, manual.community_key, manual.sponsor_key)
    if faults:
        manual.set_faults(**faults)
    held = [block_with_retries(manual, wire, failing, queued) for _ in range(blocked)]
    receiver = Receiver()
    try:
        other = wire.create_ok(user_notify_url=receiver.url)
        manual.pay(other)
        (call,) = receiver.wait_for(1, timeout=30)[:1]
        assert b'"status":"paid"' in call["body"]
        # the blocked orders sent nothing more: each still waits for its retry
        assert [attempted(manual, order_id) for order_id in held] == [1] * blocked
    finally:
        receiver.close()


def test_an_idle_worker_with_a_retry_waiting_does_not_spin(manual, failing):
    """One failed callback, one queued behind it: the senders sleep until the retry is due."""
    wire = Wire(manual.base_url, manual.community_key, manual.sponsor_key)
    order_id = block_with_retries(manual, wire, failing, ["settle"])
    worker = manual._worker
    before = worker.passes
    for _ in range(50):  # real round trips: time enough for a spinning sender to show
        assert wire.order(order_id)["pay_status"] == 1
    assert worker.passes - before <= 8, f"{worker.passes - before} passes while nothing could be sent"
    # turning the clock to the retry sends it, and the callback behind it follows once it is delivered
    failing.default = 200
    manual.clock.advance(manual.settings.retry_delay(1))
    manual.wait_for_deliveries(order_id, timeout=30)
    assert [b["status"] for b in failing.bodies()] == ["paid", "paid", "settled"]


@pytest.fixture
def stuck_resolver(monkeypatch):
    """Looking up the name 'stuck-resolver' hangs until the test lets go (an offline machine's resolver)."""
    release = threading.Event()
    real = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if host == "stuck-resolver":
            release.wait(120)
            raise socket.gaierror(socket.EAI_AGAIN, "Temporary failure in name resolution")
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    yield release
    release.set()


def test_a_hung_name_lookup_costs_the_attempt_its_deadline_and_stop_does_not_wait_for_it(tmp_path, stuck_resolver):
    sb = Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, fast_retries=True, callback_timeout=0.5, max_attempts=1)
    sb.start()
    try:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        order_id = wire.create_ok(user_notify_url="http://stuck-resolver/notify")
        sb.pay(order_id)
        (delivery,) = sb.wait_for_deliveries(order_id, timeout=60)
        assert delivery["state"] == "failed"
        assert "stuck-resolver was not looked up within the attempt's 0.5 s" in delivery["attempts"][0]["error"]
        # another attempt hangs in the lookup while the sandbox stops: stop() returns all the same
        sb.resend(order_id)
    finally:
        stopper = threading.Thread(target=sb.stop)
        stopper.start()
        stopper.join(60)
    assert not stopper.is_alive(), "stop() waited for a name lookup that never ends"
    assert not stuck_resolver.is_set()  # the lookup was still hanging when stop() returned


def test_a_burst_of_due_callbacks_gets_a_sender_each(manual):
    """Callbacks held by a slow receiver take their senders; one more order's callback still goes at once."""
    from zentov_pay_sandbox.delivery import SENDERS

    wire = Wire(manual.base_url, manual.community_key, manual.sponsor_key)
    with Receiver() as slow, Receiver() as quick:
        slow.hold()
        held = [wire.create_ok(user_notify_url=slow.url) for _ in range(SENDERS - 1)]
        for order_id in held:  # paid in one burst: each wake finds the last sender still busy
            manual.pay(order_id)
        slow.wait_for_arrivals(SENDERS - 1)
        other = wire.create_ok(user_notify_url=quick.url)
        manual.pay(other)
        quick.wait_for(1)
        slow.release()
        manual.wait_for_deliveries(timeout=30)
