"""Injected faults, seen through the real zentov_pay module as an app sees them."""

from __future__ import annotations

import json
import socket
import sqlite3
import time

import pytest
from sandbox_wire import Server, Wire, http, play_out, turn_to, wait_until_quiet

from zentov_pay_sandbox import Faults, Sandbox
from zentov_pay_sandbox.clock import ManualClock
from zentov_pay_sandbox.store import Store

zentov_pay = pytest.importorskip("zentov_pay")

NOTIFY = "http://127.0.0.1:9/notify"
INJECTED_500 = 'HTTP 500: {"detail":"internal error injected by the sandbox (fault api_error; see /_sandbox/dashboard)"}'


def client_of(sb, community_key=None, sponsor_key=None):
    return zentov_pay.Client(community_key or sb.community_key, sponsor_key or sb.sponsor_key)


def test_api_error_for_the_whole_run_answers_500_to_both_calls(tmp_path, monkeypatch):
    with Sandbox(db=tmp_path / "s.sqlite3", faults={"api_error": True}) as sb:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
        client = client_of(sb)
        for call in (lambda: client.create_payment(10.5, "CNY", "r@example.com", NOTIFY), lambda: client.query_order("ord_x")):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == INJECTED_500
        # a community of its own setting escapes the run's faults
        other = sb.add_community("other")
        sb.set_faults(other[0], api_error=False)
        assert client_of(sb, *other).create_payment(10.5, "CNY", "r@example.com", NOTIFY).order_id.startswith("ord_")
        assert sb.orders()[0]["amount"] == "10.5" and len(sb.orders()) == 1


def test_api_error_per_community_and_back(live):
    client = client_of(live)
    order_id = client.create_payment(1, "CNY", "r@example.com", NOTIFY).order_id
    other = client_of(live, *live.add_community("other"))
    live.set_faults(api_error=True)
    with pytest.raises(RuntimeError, match=r"^HTTP 500: "):
        client.query_order(order_id)
    assert other.create_payment(2, "CNY", "r@example.com", NOTIFY).order_id  # other communities are untouched
    live.reset_faults()
    assert client.query_order(order_id).pay_status == 0


def test_a_slow_answer_meets_the_hosts_socket_timeout(live):
    client = client_of(live)
    live.set_faults(api_delay=1.2)
    saved = socket.getdefaulttimeout()
    socket.setdefaulttimeout(0.3)
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            client.create_payment(10.5, "CNY", "r@example.com", NOTIFY)
        assert time.monotonic() - started < 1.2  # the timeout ended it, before the answer could come
    finally:
        socket.setdefaulttimeout(saved)
    started = time.monotonic()
    assert client.create_payment(10.5, "CNY", "r@example.com", NOTIFY).order_id  # without a timeout it just waits
    assert time.monotonic() - started >= 1.2


def test_bad_signature_on_the_first_attempt_only(manual, receiver):
    client = client_of(manual)
    manual.set_faults(bad_signature=True)
    receiver.plan = [400]  # the app refuses the badly signed attempt; the retry carries the right signature
    order_id = client.create_payment(10.5, "CNY", "r@example.com", receiver.url).order_id
    manual.pay(order_id)
    (delivery,) = play_out(manual, order_id)
    first, retry = receiver.calls

    assert first["body"] == retry["body"]
    with pytest.raises(RuntimeError, match=r"^Invalid callback signature$"):
        client.verify_callback(first["body"].decode(), first["headers"]["X-Zentov-Signature"])
    assert client.verify_callback(retry["body"].decode(), retry["headers"]["X-Zentov-Signature"])["status"] == "paid"
    assert (delivery["fault"], [a["http_status"] for a in delivery["attempts"]]) == ("bad-signature", [400, 200])


def test_each_callback_twice(manual, receiver):
    client = client_of(manual)
    manual.set_faults(duplicate_callbacks=True)
    order_id = client.create_payment(10.5, "CNY", "r@example.com", receiver.url).order_id
    manual.pay(order_id)
    calls = receiver.wait_for(2)
    deliveries = manual.wait_for_deliveries(order_id)

    assert len({(c["body"], c["headers"]["X-Zentov-Signature"]) for c in calls}) == 1
    assert client.verify_callback(calls[1]["body"].decode(), calls[1]["headers"]["X-Zentov-Signature"])["status"] == "paid"
    assert json.loads(calls[0]["body"])["notify_id"] == f"{order_id}-1"
    assert [(d["fault"], d["state"]) for d in deliveries] == [("", "delivered"), ("duplicate", "delivered")]
    manual.clock.advance(3600)  # twice, not three times, however long one waits
    wait_until_quiet(manual)
    assert len(receiver.calls) == 2


def test_a_callback_arrives_after_the_next_one(tmp_path, monkeypatch, receiver):
    faults = Faults(late_callbacks=True, late_hold=1.0)
    with Sandbox(db=tmp_path / "s.sqlite3", fast_retries=True, faults=faults, clock=ManualClock()) as sb:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
        client = client_of(sb)
        order_id = client.create_payment(10.5, "CNY", "r@example.com", receiver.url).order_id
        sb.pay(order_id)
        sb.clock.advance(0.5)  # half the hold
        wait_until_quiet(sb)
        assert receiver.calls == []  # held back ...
        sb.settle(order_id)  # ... until the next callback of the order has gone
        receiver.wait_for(2)
        sb.refund(order_id)  # held again; with no later change it goes after late_hold
        refunded_at = sb.clock.time()
        (held,) = [d for d in sb.deliveries(order_id) if d["event"] == "refunded"]
        turn_to(sb, held["next_attempt_at"] - 0.1)
        wait_until_quiet(sb)
        assert len(receiver.calls) == 2
        turn_to(sb, held["next_attempt_at"])
        calls = receiver.wait_for(3)
        (refunded,) = [d for d in sb.wait_for_deliveries(order_id) if d["event"] == "refunded"]

    assert [json.loads(c["body"])["status"] for c in calls] == ["settled", "paid", "refunded"]
    assert refunded["attempts"][0]["at"] - refunded_at == pytest.approx(1.0)
    for call in calls:
        client.verify_callback(call["body"].decode(), call["headers"]["X-Zentov-Signature"])


@pytest.mark.parametrize(
    "payload, status, detail",
    [
        (
            {"nope": True},
            400,
            "unknown fault 'nope'; known: api_delay, api_error, bad_signature, duplicate_callbacks,"
            " late_callbacks, late_hold",
        ),
        ({"api_error": "yes"}, 400, "api_error must be true or false, got 'yes'"),
        ({"api_delay": -1}, 400, "api_delay must lie between 0 and 600 seconds, got -1"),
        ({"late_hold": float("inf")}, 400, "late_hold must be a number of seconds, got inf"),
        ({"community_key": "ck_nobody", "api_error": True}, 404, "unknown community_key 'ck_nobody'"),
        ([True], 400, 'send a JSON object such as {"api_error": true, "community_key": "ck_..."}'),
    ],
    ids=["unknown", "not-bool", "negative", "infinite", "unknown-community", "not-object"],
)
def test_faults_endpoint_refusals(sandbox, payload, status, detail):
    body = json.dumps(payload).encode()
    answered, _, raw = http("POST", sandbox.base_url + "/_sandbox/faults", body, {"Content-Type": "application/json"})
    assert (answered, json.loads(raw)) == (status, {"detail": detail})
    assert sandbox.faults() == Faults()


def test_faults_endpoint_round_trip(sandbox):
    body = json.dumps({"duplicate_callbacks": True, "api_delay": 2}).encode()
    status, _, raw = http("POST", sandbox.base_url + "/_sandbox/faults", body, {"Content-Type": "application/json"})
    assert status == 200
    data = json.loads(raw)["data"]
    assert (data["own"], data["faults"]["duplicate_callbacks"], data["faults"]["api_delay"]) == (True, True, 2.0)
    assert data["active"] == ["client API answers after 2 s", "each callback sent twice"]
    status, _, raw = http("DELETE", sandbox.base_url + "/_sandbox/faults")
    assert json.loads(raw)["data"]["own"] is False and sandbox.faults() == Faults()


def test_serve_flags_switch_faults_for_the_run(cli_env, tmp_path):
    server = Server(
        cli_env, "--port", "0", "--db", str(tmp_path / "s.sqlite3"), "--quiet",
        "--fault-api-error", "--fault-duplicate-callbacks", "--fault-late-callbacks", "--fault-late-hold", "5",
    )
    try:
        assert (
            "faults: client API answers HTTP 500; each callback sent twice;"
            " callbacks held back until the next one (at most 5 s)"
        ) in server.lines
        assert f"dashboard: {server.base_url}/_sandbox/dashboard" in server.lines
        status, _, raw = http("GET", server.base_url + "/_sandbox/faults")
        faults = json.loads(raw)["data"]
        assert (faults["own"], faults["faults"]["api_error"], faults["faults"]["late_hold"]) == (False, True, 5.0)
    finally:
        server.stop()


def test_a_database_from_before_faults_is_upgraded(tmp_path):
    path = tmp_path / "old.sqlite3"
    Store(path).close()
    with sqlite3.connect(path) as db:  # as the sandbox made it before deliveries named their faults
        db.execute("ALTER TABLE deliveries DROP COLUMN fault")
        db.execute("DROP TABLE faults")
    with Sandbox(db=path, faults={"duplicate_callbacks": True}) as sb:
        order_id = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok()
        sb.pay(order_id)
        assert [d["fault"] for d in sb.deliveries(order_id)] == ["", "duplicate"]
        assert sb.set_faults(api_error=True).api_error and sb.faults().api_error
