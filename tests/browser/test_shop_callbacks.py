"""The example shop against a misbehaving stand-in, over real HTTP (no browser needed).

The stand-in's faults are switched per test through POST /_sandbox/faults; the shop's
order and the callbacks it accepted are read from its SQLite database.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from shop_harness import SHOP_DIR, SHOP_TIMEOUT


def open_payment(shop) -> str:
    status, location, body = shop.buy()
    assert status == 302, body[:500]
    assert location.startswith(shop.sandbox_url + "/pay/ord_"), location
    return location.rsplit("/", 1)[1]


def test_a_late_callback_does_not_move_the_order_back(shop):
    shop.set_faults(late_callbacks=True, late_hold=600)  # held until settled has gone, however slow the machine
    order_id = open_payment(shop)
    shop.api("POST", f"/_sandbox/orders/{order_id}/pay")  # this callback is held back ...
    shop.api("POST", f"/_sandbox/orders/{order_id}/settle")  # ... until this one has gone
    deliveries = shop.wait_delivered(order_id, 2)

    first_attempt = {d["event"]: d["attempts"][0]["at"] for d in deliveries}
    assert first_attempt["settled"] < first_attempt["paid"]
    assert all(d["attempts"][-1]["http_status"] == 200 for d in deliveries)
    order = shop.order(order_id)
    assert (order["status"], float(order["settle_amount"])) == ("settled", 9.45)
    assert shop.notifications(order_id) == [
        (f"{order_id}-2", "settled", "applied"),
        (f"{order_id}-1", "paid", "stale"),  # arrived late: recorded, changed nothing
    ]


def test_a_badly_signed_callback_is_refused_and_its_retry_applies(shop):
    shop.set_faults(bad_signature=True)
    order_id = open_payment(shop)
    shop.api("POST", f"/_sandbox/orders/{order_id}/pay")
    (delivery,) = shop.wait_delivered(order_id, 1)

    refused, accepted = delivery["attempts"]
    # The service is told only that it was refused; why stays in the shop's receipt.
    assert (refused["http_status"], refused["response"]) == (400, "refused: the signature does not verify\n")
    assert accepted["http_status"] == 200
    assert shop.order(order_id)["status"] == "paid"
    assert shop.notifications(order_id) == [(f"{order_id}-1", "paid", "applied")]


@pytest.mark.parametrize(
    "faults, status, reason",
    [
        ({"api_error": True}, 502, 'HTTP 500: {"detail":"internal error injected by the sandbox'),
        ({"api_delay": SHOP_TIMEOUT + 1.5}, 504, "timed out"),
    ],
    ids=["http-500", "slower-than-the-timeout"],
)
def test_buy_when_the_service_fails(shop, faults, status, reason):
    shop.set_faults(**faults)
    answered, location, body = shop.buy()
    assert (answered, location) == (status, "")
    # The payer reads a plain sentence; why (which may name the service's URL) goes to the shop's log.
    assert "We could not open the payment. Please try again in a moment." in body
    assert "injected" not in body and "timed out" not in body and shop.sandbox_url not in body
    assert f": the payment could not be opened: {reason}" in shop.log_path.read_text()
    order = shop.latest_order()
    assert (order["status"], order["payment_order_id"]) == ("failed", None)


def test_the_shops_own_unit_tests_pass(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("ZENTOV_PAY_BASE_URL", "DJANGO_SETTINGS_MODULE")}
    env["SHOP_DATA_DIR"] = str(tmp_path)
    result = subprocess.run(
        [sys.executable, "manage.py", "test", "shop", "--noinput", "-v", "1"],
        cwd=SHOP_DIR, env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert "\nOK\n" in result.stderr
