"""PaymentResult and OrderStatus as returned by the operations: read-only
attributes, verbatim reprs, identity semantics."""

import pytest

import zentov_pay


@pytest.fixture
def payment(service, client):
    def make(order_id, pay_url):
        service.answer(data={"order_id": order_id, "pay_url": pay_url})
        return client.create_payment(1, "CNY", "r", "n")

    return make


@pytest.fixture
def status(service, client):
    def make(**data):
        service.answer(data=data)
        return client.query_order("A1")

    return make


@pytest.mark.parametrize(
    "order_id, pay_url, text",
    [
        ("", "", "PaymentResult(order_id='', pay_url='')"),
        ("A1", "/pay/A1?x=1", "PaymentResult(order_id='A1', pay_url='/pay/A1?x=1')"),
        ("a'b", "", "PaymentResult(order_id='a'b', pay_url='')"),
        ("\u00e9\\n\n", "\u20ac", "PaymentResult(order_id='\u00e9\\n\n', pay_url='\u20ac')"),
    ],
)
def test_payment_result_repr(payment, order_id, pay_url, text):
    r = payment(order_id, pay_url)
    assert (r.order_id, r.pay_url) == (order_id, pay_url)
    assert repr(r) == str(r) == text


@pytest.mark.parametrize(
    "data, text",
    [
        ({"order_id": "a'b"}, "OrderStatus(order_id='a'b', pay_status=0, settle_status=0, refund_status=0)"),
        ({"order_id": "\u00e9", "pay_status": -2147483648, "settle_status": 2147483647, "refund_status": 3},
         "OrderStatus(order_id='\u00e9', pay_status=-2147483648, settle_status=2147483647, refund_status=3)"),
    ],
)
def test_order_status_repr(status, data, text):
    s = status(**data)
    assert repr(s) == str(s) == text


def test_texts_that_look_like_other_types_stay_text(status):
    s = status(amount="12.50", expired="true", settle_amount="0")
    assert (s.amount, s.expired, s.settle_amount) == ("12.50", "true", "0")


@pytest.mark.parametrize("name", ["order_id", "pay_url"])
def test_payment_result_is_read_only(payment, name):
    r = payment("A1", "u")
    with pytest.raises(AttributeError):
        setattr(r, name, "x")
    with pytest.raises(AttributeError):
        delattr(r, name)
    with pytest.raises(AttributeError):
        r.other = 1
    assert (r.order_id, r.pay_url) == ("A1", "u")


@pytest.mark.parametrize(
    "name",
    ["order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
     "refund_status_text", "amount", "settle_amount", "expired", "fail_reason", "other"],
)
def test_order_status_is_read_only(status, name):
    s = status(pay_status=1, amount="5")
    with pytest.raises(AttributeError):
        setattr(s, name, 2)
    with pytest.raises(AttributeError):
        delattr(s, name)
    assert (s.pay_status, s.amount) == (1, "5")


def test_identity_semantics(payment, status):
    a, b = payment("A1", "u"), payment("A1", "u")
    assert a != b and a == a and hash(a) != hash(b)
    s, t = status(), status()
    assert s != t


def test_attribute_order_and_no_docstrings():
    names = ["order_id", "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
             "refund_status_text", "amount", "settle_amount", "expired", "fail_reason"]
    assert [n for n in vars(zentov_pay.OrderStatus) if n in names] == names
    assert [n for n in vars(zentov_pay.PaymentResult) if n in ("order_id", "pay_url")] == ["order_id", "pay_url"]
    assert zentov_pay.OrderStatus.amount.__doc__ is None
