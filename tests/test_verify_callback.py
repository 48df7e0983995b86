"""verify_callback: the signature over the exact body, then the six fields."""

import json

import pytest

from scripted_service import COMMUNITY_KEY
from signature import sign


GOOD = '{"status":"paid","order_id":"A1","amount":"10.50","settle_amount":"9.45","reason":"","expired":"false"}'


@pytest.mark.parametrize(
    "body, signature",
    [
        (GOOD, sign(GOOD).upper()),
        (GOOD, sign(GOOD) + "\n"),
        (GOOD, " " + sign(GOOD)),
        (GOOD, ""),
        (GOOD, sign(GOOD)[:-1]),
        (GOOD, sign(GOOD, COMMUNITY_KEY)),
        (json.dumps(json.loads(GOOD)), sign(GOOD)),  # re-serialised body
        (GOOD + " ", sign(GOOD)),
        ("not json at all", "0" * 64),
    ],
)
def test_rejected_signatures(client, body, signature):
    with pytest.raises(RuntimeError) as e:
        client.verify_callback(body, signature)
    assert str(e.value) == "Invalid callback signature"


@pytest.mark.parametrize(
    "body, expected",
    [
        (GOOD, {"status": "paid", "order_id": "A1", "amount": "10.50", "settle_amount": "9.45", "reason": "", "expired": "false"}),
        ('{"reason":"r","amount":"1","order_id":"o","status":"s"}', {"status": "s", "order_id": "o", "amount": "1", "reason": "r"}),
        ('{"amount":10.5,"reason":null,"expired":true,"status":[1],"order_id":{"a":"b"},"settle_amount":7}',
         {"status": "", "order_id": "", "amount": "", "settle_amount": "", "reason": "", "expired": ""}),
        ('{"pay_url":"u","fail_reason":"f","Status":"x"}', {}),
        ('{"status":"first","status":"last"}', {"status": "last"}),
        ('{"status":"\\u00e9\\ud83d\\ude00\\n"}', {"status": "\u00e9\U0001F600\n"}),
        ('["status","paid"]', {}),
        ('"text"', {}),
        ("null", {}),
        (" 12 ", {}),
        ('{"data":{"status":"nested"}}', {}),
    ],
)
def test_accepted_bodies(client, body, expected):
    result = client.verify_callback(body, sign(body))
    assert type(result) is dict
    assert result == expected
    assert list(result) == [k for k in ("status", "order_id", "amount", "settle_amount", "reason", "expired") if k in expected]


@pytest.mark.parametrize(
    "body, description",
    [
        ("", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"),
        ('{"status":"paid"} trailing', "parse error at line 1, column 21: syntax error while parsing value - invalid literal; last read: '\"paid\"} tra'"),
        ('{"status":"paid"}\x00junk', "parse error at line 1, column 18: "),
        ('{"a":\n  tru}', "parse error at line 2, column "),
        ("[" * 100_000, "parse error at line 1, column 513: nesting deeper than 512 levels"),
    ],
)
def test_invalid_json_after_a_good_signature(client, body, description):
    with pytest.raises(RuntimeError) as e:
        client.verify_callback(body, sign(body))
    message = str(e.value)
    assert message.startswith("Invalid JSON body: " + description)
    assert "\n" not in message and "json.exception" not in message


@pytest.mark.parametrize("body", ['\ufeff{"status":"paid"}', "\ufeff"])
def test_byte_order_mark_before_the_value_is_refused(client, body):
    with pytest.raises(RuntimeError) as e:
        client.verify_callback(body, sign(body))
    assert str(e.value) == (
        "Invalid JSON body: parse error at line 1, column 1: syntax error while parsing value - invalid character BOM (U+FEFF)"
    )


def test_non_ascii_body_signed_over_utf8(client):
    body = '{"status":"paid","reason":"caf\u00e9 \u20ac"}'
    assert client.verify_callback(body, sign(body)) == {"status": "paid", "reason": "caf\u00e9 \u20ac"}


def test_excerpt_cut_inside_a_character_stays_valid_text(client):
    body = '["\u00e9\u00e9\u00e9" x]'
    with pytest.raises(RuntimeError) as e:
        client.verify_callback(body, sign(body))
    str(e.value).encode("utf-8")  # a lone surrogate would fail here


def test_keyword_arguments(client):
    assert client.verify_callback(signature=sign(GOOD), body=GOOD)["status"] == "paid"
