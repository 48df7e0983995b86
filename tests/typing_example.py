"""How a typed application uses zentov_pay.

tests/test_typing.py type-checks this file with mypy --strict and pyright in
strict mode against zentov_pay-stubs; every assert_type pins a type the stubs
must give. It is importable, and runs nothing at import time.
"""

from __future__ import annotations

import decimal
from typing import assert_type

import zentov_pay
from zentov_pay import Client, OrderStatus, PaymentResult

NOTIFY_URL = "https://shop.example.com/zentov/notify/"


def make_client(community_key: str | None = None, sponsor_key: str | None = None) -> Client:
    # With either key missing, both come from auth_key.py.
    return Client(community_key, sponsor_key=sponsor_key)


def start_split_payment(client: Client, order_no: int, total: decimal.Decimal) -> str:
    result = client.create_payment(
        total,  # anything with __float__ or __index__
        "CNY",
        "royalty@example.com",
        NOTIFY_URL,
        return_url=f"https://shop.example.com/orders/{order_no}/",
    )
    assert_type(result, PaymentResult)
    assert_type(result.order_id, str)
    return result.pay_url


def start_direct_payment(client: Client, total: float) -> PaymentResult:
    return client.create_payment(
        amount=total,
        currency="CNY",
        recipient_account="",
        notify_url=NOTIFY_URL,
        pay_mode="direct",
        return_url=None,
    )


def pay_whole_yuan(client: Client, yuan: int, paid_flag: bool) -> PaymentResult:
    if paid_flag:
        return client.create_payment(True, "CNY", "r@example.com", NOTIFY_URL, "split")
    return client.create_payment(yuan, "CNY", "r@example.com", NOTIFY_URL)


def describe(status: OrderStatus) -> str:
    assert_type(status.order_id, str)
    assert_type(status.pay_status, int)
    assert_type(status.settle_status, int)
    assert_type(status.refund_status, int)
    texts: list[str] = [
        status.pay_status_text,
        status.settle_status_text,
        status.refund_status_text,
        status.amount,
        status.settle_amount,
        status.expired,
        status.fail_reason,
    ]
    return f"{status.order_id}: {status.pay_status + status.settle_status + status.refund_status} {texts}"


def is_paid(client: Client, order_id: str) -> bool:
    status = client.query_order(order_id=order_id)
    assert_type(status, OrderStatus)
    return status.pay_status == 1


def order_of_callback(client: Client, body: str, signature: str) -> str | None:
    try:
        fields = client.verify_callback(body, signature=signature)
    except RuntimeError:
        return None
    assert_type(fields, dict[str, str])
    return fields.get("order_id")


def is_internal_failure(exc: BaseException) -> bool:
    # PanicException is not exported by name.
    return type(exc).__name__ == "PanicException"


VERSION: str = zentov_pay.__version__
PUBLIC: list[str] = zentov_pay.__all__
