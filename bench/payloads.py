"""Inputs shared by every benchmark: credentials, callback bodies, request
arguments and the service's replies. Deterministic, so every run (and the
C++ and callgrind loops) measures the same bytes."""

from __future__ import annotations

import hashlib
import hmac
import json
import sys
from pathlib import Path

# Realistic lengths: long enough that std::string does not keep them inline.
COMMUNITY_KEY = "ck_live_7f3a9c21d4e84b6f9a0c5e1d"  # 32 characters
SPONSOR_KEY = "sk_live_" + "5b9d2e7f1a3c4b6d8e0f2a4c6e8b1d3f5a7c9e0b2d4f6a8c1e3b5d7f9a0c"  # 68 characters

# Arguments of one create_payment / query_order call.
PAYMENT_ARGS = (128.5, "CNY", "royalty+shop42@example.com", "https://shop.example.com/zentov/notify/?site=42&lang=zh")
PAYMENT_KWARGS = {"pay_mode": "split", "return_url": "https://shop.example.com/orders/42/done?ok=1"}
ORDER_ID = "ZP20250612093015A7F3C1"

# The service's answers (status 200).
PAYMENT_REPLY = json.dumps(
    {"data": {"order_id": ORDER_ID, "pay_url": "https://pay.zentov.com/alipayment/page/ZP20250612093015A7F3C1/?t=9f1c"}},
    separators=(",", ":"),
).encode()
STATUS_REPLY = json.dumps(
    {
        "data": {
            "order_id": ORDER_ID,
            "pay_status": 1,
            "pay_status_text": "paid",
            "settle_status": 1,
            "settle_status_text": "settled",
            "refund_status": 0,
            "refund_status_text": "none",
            "amount": "128.50",
            "settle_amount": "125.93",
            "expired": "false",
            "fail_reason": "",
        }
    },
    separators=(",", ":"),
).encode()


def _compact(obj: object) -> str:
    # The way the service writes callbacks: compact, UTF-8 kept as is.
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def small_callback() -> str:
    """About 225 bytes: the members a callback carries."""
    return _compact(
        {
            "status": "paid",
            "order_id": ORDER_ID,
            "amount": "128.50",
            "currency": "CNY",
            "pay_mode": "split",
            "settle_amount": "125.93",
            "reason": "",
            "expired": "false",
            "notify_id": ORDER_ID + "-1",
            "trade_no": "2025061222",
        }
    )


def large_callback() -> str:
    """4096 bytes: the same members, non-ASCII text, escapes, numbers, a
    nested object and an array of line items that the reader must skip."""
    items = [
        {
            "sku": f"SKU-{i:05d}",
            "title": f"会员充值 Premium plan #{i} \"annual\"",
            "quantity": i % 3 + 1,
            "unit_price": 42.5 + i,
            "tags": ["digital", "renewal", None, True],
        }
        for i in range(26)
    ]
    doc = {
        "status": "refunded",
        "order_id": ORDER_ID,
        "amount": "128.50",
        "currency": "CNY",
        "pay_mode": "split",
        "settle_amount": 125.93,  # a number: becomes ""
        "reason": "买家申请退款 / buyer asked for a refund\n(ticket #8812)",
        "expired": False,  # a boolean: becomes ""
        "notify_id": ORDER_ID + "-3",
        "buyer": {"id": "2088102177846875", "logon": "b***@example.com", "region": "CN-31"},
        "items": items,
        "passback_params": "",
    }
    # Pad with an opaque merchant string to exactly 4096 bytes.
    doc["passback_params"] = "p" * (4096 - len(_compact(doc).encode()))
    return _compact(doc)


def sign(body: str) -> str:
    return hmac.new(SPONSOR_KEY.encode(), body.encode(), hashlib.sha256).hexdigest()


CALLBACKS = {"225B": small_callback(), "4KB": large_callback()}


def main(argv: list[str]) -> int:
    """`payloads.py DIR` writes the bodies, their signatures and the key for
    the C++ loop (bench/cpp/hot_paths.cpp)."""
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "key.txt").write_text(SPONSOR_KEY)
    for name, body in CALLBACKS.items():
        (out / f"callback_{name}.json").write_bytes(body.encode())
        (out / f"callback_{name}.sig").write_text(sign(body))
    (out / "reply_payment.json").write_bytes(PAYMENT_REPLY)
    (out / "reply_status.json").write_bytes(STATUS_REPLY)
    return 0


class CannedReply:
    """What the replaced urlopen returns: a 200 with a fixed body."""

    def __init__(self, body: bytes) -> None:
        self._body = body

    def getcode(self) -> int:
        return 200

    def read(self) -> bytes:
        return self._body

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        pass


def canned_urlopen(req, *args, **kwargs):
    """Stands in for urlopen: the service's reply to the request, with no network."""
    return CannedReply(PAYMENT_REPLY if req.get_method() == "POST" else STATUS_REPLY)


if __name__ == "__main__":
    for name, body in CALLBACKS.items():
        print(name, len(body.encode()), "bytes")
    if len(sys.argv) > 1:
        raise SystemExit(main(sys.argv))
