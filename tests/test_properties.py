"""Properties against the standard library: percent-encoding equals
urllib.parse.quote with the unreserved set, signatures equal hmac's, and an
amount is sent as the shortest decimal that reads back as the same double,
with the digits of Python's repr."""

import hashlib
import hmac
import math
import re
import struct
import urllib.parse
import urllib.request

import pytest
from hypothesis import given, settings, strategies as st

import zentov_pay

# Any text a caller can pass: every scalar value except lone surrogates.
texts = st.text(st.characters(exclude_categories=("Cs",)), max_size=40)


class Capture:
    """Stands in for urlopen: keeps the Request the module built, sends nothing."""

    def __init__(self):
        self.requests = []

    def __call__(self, request):
        self.requests.append(request)
        raise OSError("captured")


@pytest.fixture(scope="module")
def capture():
    cap = Capture()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(urllib.request, "urlopen", cap)
        mp.setenv("ZENTOV_PAY_BASE_URL", "http://127.0.0.1:9")
        yield cap


def sent(call):
    with pytest.raises(OSError, match="captured"):
        call()


@settings(max_examples=300, deadline=None)
@given(community_key=texts, sponsor_key=texts, currency=texts, notify_url=texts)
def test_form_values_equal_quote(capture, community_key, sponsor_key, currency, notify_url):
    c = zentov_pay.Client(community_key, sponsor_key)
    sent(lambda: c.create_payment(1.25, currency, "r", notify_url))
    fields = dict(pair.split("=", 1) for pair in capture.requests[-1].data.decode("ascii").split("&"))
    quote = lambda s: urllib.parse.quote(s, safe="-._~")  # noqa: E731
    assert fields["community_key"] == quote(community_key)
    assert fields["sponsor_key"] == quote(sponsor_key)
    assert fields["currency"] == quote(currency)
    assert fields["user_notify_url"] == quote(notify_url)


@settings(max_examples=300, deadline=None)
@given(community_key=texts, sponsor_key=texts, order_id=texts)
def test_query_signature_equals_hmac(capture, community_key, sponsor_key, order_id):
    c = zentov_pay.Client(community_key, sponsor_key)
    sent(lambda: c.query_order(order_id))
    url = capture.requests[-1].full_url
    m = re.search(r"timestamp=(\d+)&nonce=([0-9a-f]{32})&signature=([0-9a-f]{64})&order_id=(.*)$", url)
    message = community_key + m[1] + m[2] + order_id
    assert m[3] == hmac.new(sponsor_key.encode(), message.encode(), hashlib.sha256).hexdigest()
    assert m[4] == urllib.parse.quote(order_id, safe="-._~")


@settings(max_examples=300, deadline=None)
@given(key=st.one_of(texts, st.text(st.characters(exclude_categories=("Cs",)), min_size=60, max_size=300)),
       body=st.text(st.characters(exclude_categories=("Cs",)), max_size=300))
def test_verify_callback_accepts_exactly_hmac(key, body):
    c = zentov_pay.Client("ck", key)
    good = hmac.new(key.encode(), body.encode(), hashlib.sha256).hexdigest()
    try:
        c.verify_callback(body, good)
    except RuntimeError as e:
        assert str(e).startswith("Invalid JSON body: ")
    with pytest.raises(RuntimeError, match="^Invalid callback signature$"):
        c.verify_callback(body, good[:-1] + ("0" if good[-1] != "0" else "1"))


def significant_digits(text: str) -> str:
    """The digits of a decimal or scientific text without sign, point, exponent
    and leading or trailing zeros ("" for zero)."""
    mantissa = text.lstrip("-").split("e")[0]
    return mantissa.replace(".", "").strip("0")


def near(x: float) -> list[float]:
    return [math.nextafter(x, 0), x, math.nextafter(x, math.inf)]


# Finite doubles of every magnitude: any bit pattern (so subnormals and
# huge values are as likely as ordinary ones), powers of ten, and the
# neighbours of the places where positional and scientific forms part.
finite_doubles = st.one_of(
    st.integers(0, 2**64 - 1).map(lambda bits: struct.unpack("<d", struct.pack("<Q", bits))[0]).filter(math.isfinite),
    st.floats(allow_nan=False, allow_infinity=False),
    st.integers(-323, 308).map(lambda k: float(f"1e{k}")),
    st.sampled_from([v for x in (1e16, 1e21, 1e22, 2.0**53, 5e-324, 2.2250738585072014e-308) for v in near(x)]),
).flatmap(lambda x: st.sampled_from([x, -x]))


@settings(max_examples=500, deadline=None)
@given(value=finite_doubles)
def test_amount_text_is_the_shortest_round_trip_decimal(capture, value):
    sent(lambda: zentov_pay.Client("ck", "sk").create_payment(value, "CNY", "r", "n"))
    text = dict(urllib.parse.parse_qsl(capture.requests[-1].data.decode("ascii")))["amount"]
    assert re.fullmatch(r"-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?", text), text
    assert float(text) == value
    assert text.startswith("-") == (math.copysign(1.0, value) < 0)
    assert significant_digits(text) == significant_digits(repr(value))
    if value == 0:
        assert text in ("0", "-0")
    assert ("." in text) == (value != math.floor(value))
