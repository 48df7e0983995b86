"""The real zentov_pay module against the sandbox: refusals as the app sees them, a whole payment, the demo."""

import json
import re
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest
from sandbox_wire import http, refunded_status

from zentov_pay_sandbox import Sandbox

zentov_pay = pytest.importorskip("zentov_pay")

AMOUNT = "amount must be a finite decimal greater than 0, such as 10 or 10.5; got '{}'"


def pay_client(sb):
    return zentov_pay.Client(sb.community_key, sb.sponsor_key)


def refused(status: int, detail: str) -> str:
    return f"HTTP {status}: " + json.dumps({"detail": detail}, ensure_ascii=False, separators=(",", ":"))


NOTIFY = "http://127.0.0.1:9/notify"

CREATE_REFUSALS = [
    ("wrong-sponsor", {"sponsor_key": "sk_wrong"}, (NOTIFY,), {}, refused(401, "sponsor_key does not match community_key")),
    ("unknown-community", {"community_key": "ck_nobody"}, (NOTIFY,), {}, refused(401, "unknown community_key")),
    *[
        (f"amount-{text}", {}, (NOTIFY,), {"amount": value}, refused(400, AMOUNT.format(text)))
        for value, text in ((float("nan"), "NaN"), (float("inf"), "inf"), (-0.0, "-0"), (0.0, "0"), (-1.5, "-1.5"))
    ],
    ("split-no-recipient", {}, (NOTIFY,), {"recipient": ""}, refused(400, "pay_mode 'split' requires a non-empty recipient_account")),
    ("unknown-mode", {}, (NOTIFY,), {"pay_mode": "escrow"}, refused(400, "unknown pay_mode 'escrow'; expected 'split' or 'direct'")),
    ("bad-notify-url", {}, ("not a url",), {}, refused(400, "user_notify_url must be an absolute http(s) URL, got 'not a url'")),
]


@pytest.mark.parametrize("keys,args,changes,message", [c[1:] for c in CREATE_REFUSALS], ids=[c[0] for c in CREATE_REFUSALS])
def test_create_refusals_reach_the_app_verbatim(live, keys, args, changes, message):
    client = zentov_pay.Client(keys.get("community_key", live.community_key), keys.get("sponsor_key", live.sponsor_key))
    kwargs = {"pay_mode": changes["pay_mode"]} if "pay_mode" in changes else {}
    with pytest.raises(RuntimeError) as caught:
        client.create_payment(changes.get("amount", 10.5), "CNY", changes.get("recipient", "r@example.com"), *args, **kwargs)
    assert str(caught.value) == message


def test_stale_timestamp_reaches_the_app(tmp_path, monkeypatch):
    with Sandbox(db=tmp_path / "skew.sqlite3", port=0, clock_skew=1000) as sb:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
        with pytest.raises(RuntimeError) as caught:
            pay_client(sb).create_payment(10.5, "CNY", "r@example.com", NOTIFY)
    assert re.fullmatch(
        r'HTTP 400: \{"detail":"timestamp \d+ is (999|1000|1001) s behind the service clock'
        r" \(at most 300 s either way\); check the sending machine's clock\"\}",
        str(caught.value),
    ), str(caught.value)


def test_query_refusals_reach_the_app_verbatim(live):
    order_id = pay_client(live).create_payment(10.5, "CNY", "r@example.com", NOTIFY).order_id
    cases = [
        (zentov_pay.Client(live.community_key, "sk_wrong"), order_id, refused(401, "invalid signature")),
        (zentov_pay.Client(*live.add_community("other")), order_id, refused(404, "order not found")),
        (pay_client(live), "ord_00000000000000000000", refused(404, "order not found")),
    ]
    for client, which, message in cases:
        with pytest.raises(RuntimeError) as caught:
            client.query_order(which)
        assert str(caught.value) == message
    assert pay_client(live).query_order(order_id).pay_status == 0


@pytest.mark.parametrize("amount,text", [(10.5, "10.5"), (10.0, "10"), (0.1, "0.1"), (1e-7, "0.0000001")])
def test_amounts_keep_the_text_the_module_sent(live, amount, text):
    client = pay_client(live)
    result = client.create_payment(amount, "CNY", "r@example.com", NOTIFY)
    assert live.order(result.order_id)["amount"] == text
    assert client.query_order(result.order_id).amount == text


def _status_fields(status) -> dict:
    names = (
        "order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text",
        "refund_status", "refund_status_text", "amount", "settle_amount", "expired", "fail_reason",
    )
    return {name: getattr(status, name) for name in names}


def _verified(client, call) -> dict:
    body = call["body"].decode("utf-8")
    data = client.verify_callback(body, call["headers"]["X-Zentov-Signature"])
    sent = json.loads(body)
    assert {"status", "order_id"} <= set(data)
    assert all(data[k] == sent[k] for k in data)
    return data


def test_whole_payment_through_the_module(live, receiver):
    client = pay_client(live)
    back = "http://127.0.0.1:9/thanks"
    result = client.create_payment(10.5, "CNY", "recipient@example.com", receiver.url, return_url=back)
    assert result.pay_url == f"{live.base_url}/pay/{result.order_id}"
    assert live.order(result.order_id)["return_url"] == back

    status, _, page = http("GET", result.pay_url)
    assert status == 200 and b'value="pay"' in page
    status, headers, _ = http("POST", result.pay_url, urllib.parse.urlencode({"action": "pay"}).encode())
    assert (status, headers["Location"]) == (303, back)
    paid = _verified(client, receiver.wait_for(1)[0])
    assert (paid["status"], paid["order_id"]) == ("paid", result.order_id)

    live.settle(result.order_id)
    settled = _verified(client, receiver.wait_for(2)[1])
    assert (settled["status"], settled.get("settle_amount", "9.45")) == ("settled", "9.45")
    live.refund(result.order_id)
    assert _verified(client, receiver.wait_for(3)[2])["status"] == "refunded"

    assert _status_fields(client.query_order(result.order_id)) == refunded_status(result.order_id)


def test_direct_mode_failure_and_expiry_through_the_module(live, receiver):
    client = pay_client(live)
    direct = client.create_payment(10.0, "USD", "", receiver.url, pay_mode="direct").order_id
    live.pay(direct)
    live.settle(direct)
    assert client.query_order(direct).settle_amount == "10"

    failed = client.create_payment(3.0, "EUR", "r@example.com", receiver.url).order_id
    live.fail(failed, reason="carte refusée ✗")
    expired = client.create_payment(4.0, "EUR", "r@example.com", receiver.url).order_id
    live.expire(expired)
    status = client.query_order(failed)
    assert (status.pay_status, status.fail_reason, status.expired) == (2, "carte refusée ✗", "false")
    status = client.query_order(expired)
    assert (status.pay_status, status.pay_status_text, status.fail_reason, status.expired) == (3, "closed", "order expired", "true")

    calls = receiver.wait_for(4)
    by_order = {json.loads(c["body"])["order_id"]: c for c in calls if json.loads(c["body"])["status"] != "paid"}
    assert _verified(client, by_order[failed]).get("reason", "carte refusée ✗") == "carte refusée ✗"
    assert _verified(client, by_order[expired]).get("expired", "true") == "true"


def test_verify_callback_refuses_a_tampered_body(live, receiver):
    client = pay_client(live)
    order_id = client.create_payment(10.5, "CNY", "r@example.com", receiver.url).order_id
    live.pay(order_id)
    (call,) = receiver.wait_for(1)
    body, signature = call["body"].decode("utf-8"), call["headers"]["X-Zentov-Signature"]
    for bad_body, bad_signature in (
        (body.replace('"paid"', '"refunded"'), signature),
        (body + " ", signature),
        (body, signature[:-1] + ("0" if signature[-1] != "0" else "1")),
    ):
        with pytest.raises(RuntimeError) as caught:
            client.verify_callback(bad_body, bad_signature)
        assert str(caught.value) == "Invalid callback signature"
    other = zentov_pay.Client(live.community_key, "sk_wrong")
    with pytest.raises(RuntimeError, match="^Invalid callback signature$"):
        other.verify_callback(body, signature)


def test_demo_command(cli_env):
    result = subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", "demo"], env=cli_env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    passed = lines.index("demo passed: created, paid, notified, verified and queried")
    assert any(line.startswith("4. callback received, signature verified: status=paid") for line in lines[:passed])
    # then what to try next: a stand-in of one's own, its dashboard, the faults, the example shop
    hints = lines[passed + 1:]
    assert hints[:2] == ["", "Next, try:"]
    commands = [line.strip() for line in hints if line.startswith("  ") and not line.startswith("      ")]
    assert any(c.endswith("zentov-sandbox serve") or c.endswith("-m zentov_pay_sandbox serve") for c in commands)
    assert "http://127.0.0.1:8765/_sandbox/dashboard" in commands
    assert any(" faults set --bad-signature" in c for c in commands)
    (shop,) = [c for c in commands if c.endswith("run.py")]
    assert Path(shop.split()[-1]) == Path(__file__).resolve().parents[2] / "examples" / "django_shop" / "run.py"
