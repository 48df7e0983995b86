"""The same three operations written in plain Python with the standard
library: the baseline the module is measured against. It keeps the
module's observable behaviour for the inputs the benchmarks use (same
request fields and order, same encoding, same signing, same results)."""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import secrets
import time
import urllib.error
import urllib.request
from decimal import Decimal
from urllib.parse import quote

CALLBACK_MEMBERS = ("status", "order_id", "amount", "settle_amount", "reason", "expired")
DEFAULT_BASE_URL = "https://pay.zentov.com"
PAY_PATH = "/alipayment/sponsor/pay/"
ORDER_STATUS_PATH = "/alipayment/sponsor/order-status/"
STATUS_FIELDS = (
    "order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
    "refund_status_text", "amount", "settle_amount", "expired", "fail_reason",
)
CODE_FIELDS = frozenset({"pay_status", "settle_status", "refund_status"})


def _enc(text: str) -> str:
    return quote(text, safe="-._~")


def amount_text(amount: float) -> str:
    """Shortest round-trip decimal, never an exponent, no trailing '.0'."""
    text = repr(float(amount))
    if "e" in text or "E" in text:
        text = format(Decimal(text), "f")
    return text[:-2] if text.endswith(".0") else text


class PaymentResult:
    __slots__ = ("order_id", "pay_url")

    def __init__(self, order_id: str, pay_url: str) -> None:
        self.order_id = order_id
        self.pay_url = pay_url


class OrderStatus:
    __slots__ = STATUS_FIELDS

    def __init__(self, data: dict) -> None:
        for name in STATUS_FIELDS:
            value = data.get(name)
            if name in CODE_FIELDS:
                ok = isinstance(value, int) and not isinstance(value, bool)
                setattr(self, name, ((value + 2**31) % 2**32 - 2**31) if ok else 0)
            else:
                setattr(self, name, value if isinstance(value, str) else "")


def _reply(status: int, raw: bytes) -> dict:
    body = raw.decode("utf-8", "replace")
    if status != 200:
        raise RuntimeError(f"HTTP {status}: {body}")
    try:
        doc = json.loads(body)
    except ValueError as e:
        raise RuntimeError(f"Invalid JSON: {e} | body: {body}") from None
    if isinstance(doc, dict) and isinstance(doc.get("detail"), str):
        raise RuntimeError(doc["detail"])
    if not isinstance(doc, dict) or "data" not in doc:
        raise RuntimeError(f"Missing 'data' in response: {body}")
    data = doc["data"]
    return data if isinstance(data, dict) else {}


def _exchange(req: urllib.request.Request) -> tuple[int, bytes]:
    # urlopen is looked up on every call, as the module does, so that a
    # replaced urllib.request.urlopen is the one used.
    try:
        resp = urllib.request.urlopen(req)
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    with resp:
        return resp.getcode(), resp.read()


class Client:
    __slots__ = ("community_key", "sponsor_key", "_key")

    def __init__(self, community_key: str, sponsor_key: str) -> None:
        self.community_key = community_key
        self.sponsor_key = sponsor_key
        self._key = sponsor_key.encode()

    # -- verify_callback -------------------------------------------------
    def verify_callback(self, body: str, signature: str) -> dict:
        expected = hmac.new(self._key, body.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            raise RuntimeError("Invalid callback signature")
        try:
            doc = json.loads(body)
        except ValueError as e:
            raise RuntimeError(f"Invalid JSON body: {e}") from None
        if not isinstance(doc, dict):
            return {}
        return {k: (v if isinstance(v, str) else "") for k in CALLBACK_MEMBERS if k in doc for v in (doc[k],)}

    # -- requests ----------------------------------------------------------
    def payment_request(self, amount, currency, recipient_account, notify_url, pay_mode="split", return_url=None):
        fields = [
            ("community_key", _enc(self.community_key)),
            ("sponsor_key", _enc(self.sponsor_key)),
            ("timestamp", str(int(time.time()))),
            ("nonce", secrets.token_hex(16)),
            ("amount", _enc(amount_text(amount))),
            ("currency", _enc(currency)),
            ("recipient_account", _enc(recipient_account)),
            ("user_notify_url", _enc(notify_url)),
            ("pay_mode", _enc(pay_mode)),
        ]
        if return_url:
            fields.append(("return_url", _enc(return_url)))
        body = "&".join(f"{k}={v}" for k, v in fields).encode()
        url = os.environ.get("ZENTOV_PAY_BASE_URL", DEFAULT_BASE_URL) + PAY_PATH
        req = urllib.request.Request(url, body)
        req.method = "POST"
        return req

    def order_request(self, order_id: str):
        timestamp = str(int(time.time()))
        nonce = secrets.token_hex(16)
        message = (self.community_key + timestamp + nonce + order_id).encode()
        signature = hmac.new(self._key, message, hashlib.sha256).hexdigest()
        url = (
            os.environ.get("ZENTOV_PAY_BASE_URL", DEFAULT_BASE_URL)
            + ORDER_STATUS_PATH
            + "?community_key=" + _enc(self.community_key)
            + "&timestamp=" + timestamp
            + "&nonce=" + nonce
            + "&signature=" + signature
            + "&order_id=" + _enc(order_id)
        )
        req = urllib.request.Request(url)
        req.method = "GET"
        return req

    def create_payment(self, amount, currency, recipient_account, notify_url, pay_mode="split", return_url=None):
        req = self.payment_request(amount, currency, recipient_account, notify_url, pay_mode, return_url)
        data = _reply(*_exchange(req))
        order_id, pay_url = data.get("order_id"), data.get("pay_url")
        return PaymentResult(order_id if isinstance(order_id, str) else "", pay_url if isinstance(pay_url, str) else "")

    def query_order(self, order_id: str):
        return OrderStatus(_reply(*_exchange(self.order_request(order_id))))
