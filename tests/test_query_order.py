"""query_order against a real local server: the signed query string, the
reply envelope and the OrderStatus built from it."""

import json
import re

import pytest

import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY
from signature import sign

QUERY = re.compile(
    r"/alipayment/sponsor/order-status/\?community_key=(?P<ck>[^&]*)&timestamp=(?P<ts>[0-9]+)"
    r"&nonce=(?P<nonce>[0-9a-f]{32})&signature=(?P<sig>[0-9a-f]{64})&order_id=(?P<oid>[^&]*)"
)


@pytest.mark.parametrize(
    "community_key, order_id, encoded_ck, encoded_oid",
    [
        (COMMUNITY_KEY, "A1", COMMUNITY_KEY, "A1"),
        (COMMUNITY_KEY, "", COMMUNITY_KEY, ""),
        ("c&k =/é", "o&=/ é", "c%26k%20%3D%2F%C3%A9", "o%26%3D%2F%20%C3%A9"),
    ],
)
def test_signed_query_string(service, community_key, order_id, encoded_ck, encoded_oid):
    client = zentov_pay.Client(community_key, SPONSOR_KEY)
    client.query_order(order_id)
    rec = service.last
    assert rec.method == "GET"
    assert rec.body == b""
    m = QUERY.fullmatch(rec.path)
    assert m, rec.path
    assert (m["ck"], m["oid"]) == (encoded_ck, encoded_oid)
    # Signed over the raw values, keyed with the sponsor key.
    assert m["sig"] == sign(community_key + m["ts"] + m["nonce"] + order_id, SPONSOR_KEY)
    assert SPONSOR_KEY not in rec.path


def test_positional_and_keyword_send_the_same_request(service, client):
    client.query_order("A1")
    client.query_order(order_id="A1")
    first, second = (QUERY.fullmatch(r.path) for r in service.requests)
    assert first["oid"] == second["oid"] == "A1"
    assert first["nonce"] != second["nonce"]


FULL = {
    "order_id": "SVC-1",
    "pay_status": 1,
    "pay_status_text": "paid",
    "settle_status": 2,
    "settle_status_text": "settled",
    "refund_status": -1,
    "refund_status_text": "none",
    "amount": "10.50",
    "settle_amount": "9.45",
    "expired": "false",
    "fail_reason": "",
}


def test_all_fields(service, client):
    service.answer(data=FULL)
    s = client.query_order("REQUESTED")
    assert {k: getattr(s, k) for k in FULL} == FULL  # the service's order_id, not the argument
    assert repr(s) == "OrderStatus(order_id='SVC-1', pay_status=1, settle_status=2, refund_status=-1)"


@pytest.mark.parametrize("data", [{}, None, [], "text", 5, {"detail": "x"}])
def test_defaults(service, client, data):
    service.answer(data=data)
    s = client.query_order("A1")
    assert [getattr(s, k) for k in FULL] == ["", 0, "", 0, "", 0, "", "", "", "", ""]
    assert repr(s) == "OrderStatus(order_id='', pay_status=0, settle_status=0, refund_status=0)"


@pytest.mark.parametrize(
    "raw, code",
    [
        ("7", 7),
        ("-3", -3),
        ("2147483647", 2147483647),
        ("-2147483648", -2147483648),
        ("2147483648", -2147483648),
        ("4294967297", 1),
        ("9223372036854775807", -1),
        ("-9223372036854775808", 0),
        ("9223372036854775808", 0),
        ("1.0", 0),
        ("1e0", 0),
        ('"1"', 0),
        ("true", 0),
        ("null", 0),
        ("[1]", 0),
    ],
)
def test_code_rule(service, client, raw, code):
    service.answer(body='{"data": {"pay_status": %s, "settle_status": %s, "refund_status": %s}}' % (raw, raw, raw))
    s = client.query_order("A1")
    assert (s.pay_status, s.settle_status, s.refund_status) == (code, code, code)


@pytest.mark.parametrize(
    "raw, text",
    [
        ('"10.00"', "10.00"),
        ("10", ""),
        ("10.5", ""),
        ("false", ""),
        ("null", ""),
        ('{"a": "b"}', ""),
        ('"\\u00e9"', "\u00e9"),
        ('"a\\"b\\\\c\\n"', 'a"b\\c\n'),
    ],
)
def test_text_rule(service, client, raw, text):
    members = ("order_id", "pay_status_text", "amount", "settle_amount", "expired", "fail_reason")
    service.answer(body='{"data": {%s}}' % ", ".join(f'"{m}": {raw}' for m in members))
    s = client.query_order("A1")
    assert [getattr(s, m) for m in members] == [text] * len(members)


def test_unknown_members_are_ignored(service, client):
    service.answer(body=json.dumps({"data": {"extra": "x", "order_id": "A"}, "other": 1}))
    assert client.query_order("A").order_id == "A"
