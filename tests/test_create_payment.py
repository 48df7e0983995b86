"""create_payment against a real local server: the exact form body, the URL
and the reply turned into a PaymentResult."""

import os
import re
import time

import pytest
import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY

DEFAULT_ORIGIN = "https://pay.zentov.com"


def form(rec):
    """The body's fields in order, still encoded."""
    return [tuple(pair.split("=", 1)) for pair in rec.body.decode("ascii").split("&")]


def test_request_carries_ten_fields_in_order(service, client):
    service.answer(data={"order_id": "A1", "pay_url": "https://pay/A1"})
    before = int(time.time())
    result = client.create_payment(10, "CNY", "acct@example.com", "https://shop/cb?x=1&y=2", "split", "https://shop/ret")
    after = int(time.time())

    rec = service.last
    assert rec.method == "POST"
    assert rec.path == "/alipayment/sponsor/pay/"
    fields = form(rec)
    assert [name for name, _ in fields] == [
        "community_key", "sponsor_key", "timestamp", "nonce", "amount", "currency",
        "recipient_account", "user_notify_url", "pay_mode", "return_url",
    ]
    values = dict(fields)
    assert values["community_key"] == COMMUNITY_KEY
    assert values["sponsor_key"] == SPONSOR_KEY
    assert before <= int(values["timestamp"]) <= after
    assert re.fullmatch(r"[0-9a-f]{32}", values["nonce"])
    assert values["amount"] == "10"
    assert values["recipient_account"] == "acct%40example.com"
    assert values["user_notify_url"] == "https%3A%2F%2Fshop%2Fcb%3Fx%3D1%26y%3D2"
    assert values["return_url"] == "https%3A%2F%2Fshop%2Fret"
    assert "signature" not in values
    assert (result.order_id, result.pay_url) == ("A1", "https://pay/A1")


# amount_text's rules are the core's (its unit test, its fuzzer, and the
# property in test_properties.py); these show each kind of number a caller
# passes reaching the form.
@pytest.mark.parametrize(
    "amount, text",
    [(10, "10"), (10.5, "10.5"), (True, "1"), (-0.0, "-0"), (float("nan"), "NaN"), (float("-inf"), "-inf")],
)
def test_amount_text(service, client, amount, text):
    client.create_payment(amount, "CNY", "r", "n")
    assert dict(form(service.last))["amount"] == text


@pytest.mark.parametrize(
    "kwargs, pay_mode, return_url",
    [
        ({}, "split", None),
        ({"pay_mode": "direct"}, "direct", None),
        ({"pay_mode": "weird mode"}, "weird%20mode", None),
        ({"pay_mode": ""}, "", None),
        ({"return_url": None}, "split", None),
        ({"return_url": ""}, "split", None),
        ({"return_url": "/r?a=b"}, "split", "%2Fr%3Fa%3Db"),
    ],
)
def test_pay_mode_and_return_url(service, client, kwargs, pay_mode, return_url):
    client.create_payment(1.5, "CNY", "acct", "n", **kwargs)
    fields = form(service.last)
    assert fields[8] == ("pay_mode", pay_mode)
    assert fields[6] == ("recipient_account", "acct")  # sent in every mode
    if return_url is None:
        assert len(fields) == 9
    else:
        assert fields[9] == ("return_url", return_url)


def test_values_are_percent_encoded_utf8(service):
    c = zentov_pay.Client("c k&=", "s/k é")
    c.create_payment(1, "€", "ä b", "x+y")
    values = dict(form(service.last))
    assert values["community_key"] == "c%20k%26%3D"
    assert values["sponsor_key"] == "s%2Fk%20%C3%A9"
    assert values["currency"] == "%E2%82%AC"
    assert values["recipient_account"] == "%C3%A4%20b"
    assert values["user_notify_url"] == "x%2By"


def test_nonce_and_timestamp_fresh_per_call(service, client):
    for _ in range(3):
        client.create_payment(1, "CNY", "r", "n")
    nonces = [dict(form(r))["nonce"] for r in service.requests]
    assert len(set(nonces)) == 3


@pytest.mark.parametrize(
    "data, order_id, pay_url",
    [
        ({"order_id": "A1"}, "A1", ""),
        ({"order_id": 5, "pay_url": None}, "", ""),
        (None, "", ""),
        ([1, 2], "", ""),
        ({"order_id": "\u00e9\u20ac", "pay_url": "u"}, "\u00e9\u20ac", "u"),
    ],
)
def test_result_fields_default_to_empty(service, client, data, order_id, pay_url):
    service.answer(data=data)
    r = client.create_payment(1, "CNY", "r", "n")
    assert (r.order_id, r.pay_url) == (order_id, pay_url)


class TestBaseUrl:
    def test_trailing_slash_is_kept(self, service, client, monkeypatch):
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", service.base_url + "/")
        client.create_payment(1, "CNY", "r", "n")
        assert service.last.path == "//alipayment/sponsor/pay/"

    def test_change_between_calls_takes_effect(self, service, client, monkeypatch):
        client.create_payment(1, "CNY", "r", "n")
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", service.base_url + "/prefix")
        client.create_payment(1, "CNY", "r", "n")
        assert [r.path for r in service.requests] == ["/alipayment/sponsor/pay/", "/prefix/alipayment/sponsor/pay/"]

    @pytest.mark.parametrize(
        "value, url",
        [
            (None, DEFAULT_ORIGIN + "/alipayment/sponsor/pay/"),
            (b"\xff\xfe", DEFAULT_ORIGIN + "/alipayment/sponsor/pay/"),
            (b"ftp:/x", "ftp:/x/alipayment/sponsor/pay/"),
        ],
    )
    def test_url_handed_to_urllib(self, monkeypatch, client, value, url):
        # The request never leaves the machine: urlopen is swapped for a
        # recorder at the host library's boundary, not in the module.
        import urllib.request

        seen = []

        def urlopen(request):
            seen.append((request.full_url, request.get_method(), request.data))
            raise OSError("stopped before the network")

        monkeypatch.setattr(urllib.request, "urlopen", urlopen)
        if value is None:
            monkeypatch.delitem(os.environ, "ZENTOV_PAY_BASE_URL", raising=False)
        else:
            monkeypatch.setitem(os.environb, b"ZENTOV_PAY_BASE_URL", value)
        with pytest.raises(OSError, match="stopped before the network"):
            client.create_payment(1, "CNY", "r", "n")
        assert seen[0][0] == url
        assert seen[0][1] == "POST"

    def test_empty_base_url_is_used_as_is(self, client, monkeypatch):
        # Not the default origin: the bare path, which urllib refuses.
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", "")
        with pytest.raises(ValueError, match="unknown url type: '/alipayment/sponsor/pay/'"):
            client.create_payment(1, "CNY", "r", "n")
