"""Properties against the standard library: percent-encoding equals
urllib.parse.quote with the unreserved set, and signatures equal hmac's."""

import hashlib
import hmac
import re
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
