"""zentov_pay_sandbox.testing: callbacks signed for an app's own tests exactly as the sandbox signs them."""

import hashlib
import hmac
import json

import pytest

from zentov_pay_sandbox.testing import callback_headers, make_callback, sign_callback

KEY = "sk_test"


@pytest.mark.parametrize(
    "body, signed_bytes",
    [
        ('{"status":"paid"}', b'{"status":"paid"}'),
        (b'{"status":"paid"}', b'{"status":"paid"}'),
        ('{"reason":"carte refusée ✗"}', '{"reason":"carte refusée ✗"}'.encode("utf-8")),
        ("", b""),
    ],
    ids=["str", "bytes", "non-ascii", "empty"],
)
def test_sign_callback(body, signed_bytes):
    expected = hmac.new(KEY.encode(), signed_bytes, hashlib.sha256).hexdigest()
    assert sign_callback(body, KEY) == expected
    assert callback_headers(body, KEY) == {"Content-Type": "application/json", "X-Zentov-Signature": expected}


def test_sign_callback_refuses_parsed_json():
    with pytest.raises(TypeError, match="body must be str or bytes, not dict"):
        sign_callback({"status": "paid"}, KEY)


def test_make_callback_is_what_the_sandbox_sends(sandbox, wire, receiver):
    order_id = wire.create_ok(amount="10.5", user_notify_url=receiver.url)
    sandbox.fail(order_id, reason="carte refusée ✗")
    (call,) = receiver.wait_for(1)

    body, headers = make_callback(
        sandbox.sponsor_key, order_id=order_id, status="failed", reason="carte refusée ✗", notify_id=f"{order_id}-1"
    )
    assert body.encode("utf-8") == call["body"]
    assert headers["X-Zentov-Signature"] == call["headers"]["X-Zentov-Signature"]


def test_the_module_accepts_what_make_callback_signs():
    zentov_pay = pytest.importorskip("zentov_pay")
    client = zentov_pay.Client("ck_test", KEY)
    body, headers = make_callback(KEY, order_id="ord_1", status="settled", settle_amount="9.45", extra_member="x")
    assert json.loads(body)["extra_member"] == "x"
    assert client.verify_callback(body, headers["X-Zentov-Signature"]) == {
        "status": "settled", "order_id": "ord_1", "amount": "10.5", "settle_amount": "9.45", "reason": "", "expired": "false",
    }
    with pytest.raises(RuntimeError, match="^Invalid callback signature$"):
        client.verify_callback(body, make_callback("sk_other", order_id="ord_1", status="settled")[1]["X-Zentov-Signature"])
