"""The life of an order: payment page, admin verbs, settlement, refund, expiry."""

import json
import urllib.parse

import pytest
from sandbox_wire import Wire, http, refunded_status, wait_until_quiet
from sandbox_wire import sign

from zentov_pay_sandbox import ApiError, Sandbox
from zentov_pay_sandbox.clock import ManualClock


def submit(pay_url: str, action: str):
    return http("POST", pay_url, urllib.parse.urlencode({"action": action}).encode(), {"Content-Type": "application/x-www-form-urlencoded"})


def test_full_life_of_a_split_order(sandbox, wire, receiver):
    back = "http://127.0.0.1:9/shop/thanks?order=1"
    status, body = wire.create(amount="10.5", user_notify_url=receiver.url, return_url=back)
    order_id, pay_url = body["data"]["order_id"], body["data"]["pay_url"]
    assert wire.order(order_id)["pay_status_text"] == "pending"

    status, headers, page = http("GET", pay_url)
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    status, headers, _ = submit(pay_url, "pay")
    assert (status, headers["Location"]) == (303, back)
    assert wire.order(order_id)["pay_status"] == 1

    sandbox.settle(order_id)
    settled = wire.order(order_id)
    assert (settled["settle_status"], settled["settle_status_text"], settled["settle_amount"]) == (1, "settled", "9.45")
    assert sandbox.order(order_id)["royalty_amount"] == "1.05"

    sandbox.refund(order_id)
    assert wire.order(order_id) == refunded_status(order_id)

    calls = receiver.wait_for(3)
    assert len(calls) == 3
    assert [json.loads(c["body"])["status"] for c in calls] == ["paid", "settled", "refunded"]
    for call in calls:
        assert call["headers"]["X-Zentov-Signature"] == sign(call["body"], sandbox.sponsor_key)


@pytest.mark.parametrize(
    "mode,amount,rate,settle_amount,royalty",
    [
        ("split", "10.5", "0.1", "9.45", "1.05"),
        ("split", "10", "0.1", "9", "1"),
        ("split", "0.1", "0.1", "0.09", "0.01"),
        ("split", "99.99", "0.25", "74.9925", "24.9975"),
        ("split", "7", "0", "7", "0"),
        ("direct", "10.5", "0.1", "10.5", "0"),
    ],
)
def test_settle_amounts(tmp_path, mode, amount, rate, settle_amount, royalty):
    with Sandbox(db=tmp_path / "s.sqlite3", port=0, royalty_rate=rate) as sb:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        order_id = wire.create_ok(amount=amount, pay_mode=mode)
        sb.pay(order_id)
        order = sb.settle(order_id)
        assert (order["settle_amount"], order["royalty_amount"]) == (settle_amount, royalty)
        assert wire.order(order_id)["settle_amount"] == settle_amount


@pytest.mark.parametrize(
    "action,pay_status,text,fail_reason,title",
    [
        ("pay", 1, "paid", "", "Payment complete"),
        ("fail", 2, "failed", "payer declined", "Payment failed"),
        ("cancel", 3, "closed", "cancelled by payer", "Payment cancelled"),
    ],
)
def test_payment_page_choices_without_return_url(sandbox, wire, action, pay_status, text, fail_reason, title):
    order_id = wire.create_ok()
    pay_url = f"{sandbox.base_url}/pay/{order_id}"
    status, _, page = submit(pay_url, action)
    assert status == 200
    assert f"<h1>{title}</h1>" in page.decode()
    data = wire.order(order_id)
    assert (data["pay_status"], data["pay_status_text"], data["fail_reason"], data["expired"]) == (
        pay_status,
        text,
        fail_reason,
        "false",
    )
    # a second choice is refused and the page offers no buttons any more
    status, _, page = submit(pay_url, "pay")
    assert status == 409 and b'value="pay"' not in page
    status, _, page = http("GET", pay_url)
    assert status == 200 and b"<form" not in page


def test_payment_page_shows_the_order_and_escapes_it(sandbox, wire):
    order_id = wire.create_ok(amount="12.34", currency="EUR", recipient_account="<b>eve</b>@example.com")
    status, _, raw = http("GET", f"{sandbox.base_url}/pay/{order_id}")
    page = raw.decode()
    assert status == 200 and page.startswith("<!doctype html>") and '<html lang="en">' in page
    for text in ("12.34", "EUR", "split", order_id, "&lt;b&gt;eve&lt;/b&gt;@example.com"):
        assert text in page
    assert "<b>eve</b>" not in page
    for action, label in (("pay", "Pay"), ("fail", "Fail"), ("cancel", "Cancel")):
        assert f'name="action" value="{action}">{label}</button>' in page
    assert "http://" not in page.split("<body>")[0].replace('content="width', "")  # no external assets


@pytest.mark.parametrize(
    "method,path,data,status",
    [
        ("GET", "/pay/ord_00000000000000000000", None, 404),
        ("POST", "/pay/ord_00000000000000000000", b"action=pay", 404),
        ("POST", "/pay/{order_id}", b"action=steal", 400),
    ],
)
def test_payment_page_errors_are_html(sandbox, wire, method, path, data, status):
    order_id = wire.create_ok()
    got, headers, page = http(method, sandbox.base_url + path.format(order_id=order_id), data)
    assert got == status and headers["Content-Type"].startswith("text/html")
    assert wire.order(order_id)["pay_status"] == 0


@pytest.mark.parametrize(
    "steps,verb,message",
    [
        ([], "settle", "it is pending; only a paid order can be settled"),
        ([], "refund", "it is pending; only a paid order can be refunded"),
        ([], "resend", "has had no callback yet, so there is nothing to resend"),
        (["pay"], "pay", "it is paid; only a pending order can be paid"),
        (["fail"], "pay", "it is failed; only a pending order can be paid"),
        (["cancel"], "fail", "it is closed; only a pending order can be failed"),
        (["expire"], "cancel", "it is closed (expired); only a pending order can be cancelled"),
        (["pay"], "expire", "it is paid; only a pending order can expire"),
        (["fail"], "refund", "it is failed; only a paid order can be refunded"),
        (["pay", "settle"], "settle", "it is settled; an order is settled once, and never after a refund"),
        (["pay", "refund"], "settle", "it is refunded; an order is settled once, and never after a refund"),
        (["pay", "settle", "refund"], "refund", "it is refunded; an order is refunded once"),
    ],
)
def test_refused_transitions(sandbox, wire, steps, verb, message):
    order_id = wire.create_ok()
    for step in steps:
        getattr(sandbox, step)(order_id)
    before = wire.order(order_id)
    with pytest.raises(ApiError) as caught:
        getattr(sandbox, verb)(order_id)
    assert caught.value.status == 409
    assert caught.value.detail.endswith(message)
    assert wire.order(order_id) == before


def test_refund_straight_from_paid_keeps_it_unsettled(sandbox, wire):
    order_id = wire.create_ok()
    sandbox.pay(order_id)
    sandbox.refund(order_id, reason="customer asked")
    data = wire.order(order_id)
    assert (data["pay_status"], data["settle_status"], data["refund_status"], data["settle_amount"]) == (1, 0, 1, "0")


def test_pending_orders_expire_by_themselves(tmp_path, receiver):
    with Sandbox(db=tmp_path / "e.sqlite3", port=0, fast_retries=True, expire_after=0.5, clock=ManualClock()) as sb:
        wire = Wire.of(sb)
        untouched = wire.create_ok(user_notify_url=receiver.url)
        queried = wire.create_ok(user_notify_url=receiver.url)
        paid = wire.create_ok(user_notify_url=receiver.url)
        sb.pay(paid)
        sb.clock.advance(0.4)  # not before their time
        wait_until_quiet(sb)
        assert [b["status"] for b in receiver.bodies()] == ["paid"]
        assert wire.order(queried)["pay_status_text"] == "pending"
        sb.clock.advance(0.2)
        data = wire.order(queried)
        assert (data["pay_status"], data["pay_status_text"], data["expired"], data["fail_reason"]) == (
            3,
            "closed",
            "true",
            "order expired",
        )
        assert wire.order(paid)["expired"] == "false"
        # the worker closes orders nobody looks at, and tells the merchant
        receiver.wait_for(3)
        bodies = {(b["order_id"], b["status"]): b for b in receiver.bodies()}
        assert set(bodies) == {(untouched, "closed"), (queried, "closed"), (paid, "paid")}
        assert bodies[untouched, "closed"]["expired"] == "true"
        assert bodies[untouched, "closed"]["reason"] == "order expired"
        status, _, page = submit(f"{sb.base_url}/pay/{untouched}", "pay")
        assert status == 409 and b"This order has expired" in page
