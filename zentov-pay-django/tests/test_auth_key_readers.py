"""auth_key.py as zentov_pay reads it and as the app reads it: one table of texts through both, so they cannot drift.

The module's reading is observed from outside: the community key it sends with
create_payment (to a server on 127.0.0.1 that keeps the form), and the sponsor
key it verifies a callback with.
"""

from __future__ import annotations

import http.server
import threading
from urllib.parse import parse_qs

import pytest
import zentov_pay
from zentov_pay_sandbox.testing import callback_text, sign_callback

from django.core.exceptions import ImproperlyConfigured

from zentov_pay_django.client import _assignment, read_credentials

TEXTS = {
    "plain": 'COMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"\n',
    "single-quotes": "COMMUNITY_KEY = 'ck'\nSPONSOR_KEY = 'sk'",
    "no-quotes": "COMMUNITY_KEY=ck\nSPONSOR_KEY =sk",
    "crlf": 'COMMUNITY_KEY = "ck"\r\nSPONSOR_KEY = "sk"\r\n',
    "cr-only": 'COMMUNITY_KEY = "ck"\rSPONSOR_KEY = "sk"\r',
    "indented": '\t  COMMUNITY_KEY = "ck"  \n\u3000SPONSOR_KEY = "sk"\u2003\n',
    "blank-inside-quotes": 'COMMUNITY_KEY = "  ck "\nSPONSOR_KEY = " sk"',
    "mismatched-quotes": "COMMUNITY_KEY = \"ck'\nSPONSOR_KEY = 'sk\"",
    "one-quote": 'COMMUNITY_KEY = "\nSPONSOR_KEY = "sk"',
    "comment-after": 'COMMUNITY_KEY = "ck"  # the live one\nSPONSOR_KEY = "sk"',
    "comment-lines": '# COMMUNITY_KEY = "old"\nCOMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"',
    "first-wins": 'COMMUNITY_KEY = "ck"\nCOMMUNITY_KEY = "ck2"\nSPONSOR_KEY = "sk"',
    "longer-name-first": 'COMMUNITY_KEY_OLD = "old"\nCOMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"',
    "name-without-equals": 'COMMUNITY_KEY\nCOMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"',
    "equals-in-value": 'COMMUNITY_KEY = "a=b"\nSPONSOR_KEY = c=d',
    "byte-order-mark": '\ufeffCOMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"',
    "empty-values": 'COMMUNITY_KEY = ""\nSPONSOR_KEY =',
    "no-sponsor-key": 'COMMUNITY_KEY = "ck"\n',
    "nothing": "",
    "next-line-separator": 'COMMUNITY_KEY = "ck"\x85SPONSOR_KEY = "sk"',
    "unicode-line-separator": 'COMMUNITY_KEY = "ck"\u2028SPONSOR_KEY = "sk"',
    "form-feed-between": 'COMMUNITY_KEY = "ck"\n\x0cSPONSOR_KEY = "sk"\n',
    "information-separator": '\x1cCOMMUNITY_KEY = "ck"\x1f\nSPONSOR_KEY = "sk"',  # Python's strip() takes these
    "zero-width-space": '\u200bCOMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"\u200b',
    "non-ascii-key": 'COMMUNITY_KEY = "ck_ü"\nSPONSOR_KEY = "sk_中"',
}


class _Forms(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        form = parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode(), keep_blank_values=True)
        self.server.community_keys.append(form.get("community_key", [None])[0])  # type: ignore[attr-defined]
        self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def form_keeper():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Forms)
    server.community_keys = []  # type: ignore[attr-defined]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_the_app_reads_auth_key_py_as_zentov_pay_does(form_keeper, settings, monkeypatch, tmp_path, text):
    (tmp_path / "auth_key.py").write_bytes(text.encode("utf-8"))
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = {"NOTIFY_URL": "https://shop.example/zentov/notify/"}  # keys from auth_key.py
    community_key, sponsor_key = (_assignment(text, name) for name in ("COMMUNITY_KEY", "SPONSOR_KEY"))
    try:
        client = zentov_pay.Client()
    except RuntimeError as exc:  # the module finds no line for a key: the app neither
        missing = "COMMUNITY_KEY" if community_key is None else "SPONSOR_KEY"
        assert (str(exc), (community_key, sponsor_key)[missing == "SPONSOR_KEY"]) == (
            f"{missing} not found in auth_key.py", None)
        with pytest.raises(ImproperlyConfigured, match=f"{missing}.* missing or empty in"):
            read_credentials()
        return
    assert community_key is not None and sponsor_key is not None
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", f"http://127.0.0.1:{form_keeper.server_address[1]}")
    with pytest.raises(RuntimeError, match="HTTP 500"):
        client.create_payment(1.0, "CNY", "", "https://shop.example/zentov/notify/", pay_mode="direct")
    assert form_keeper.community_keys.pop() == community_key  # the key the module sends is the one the app read
    body = callback_text()
    client.verify_callback(body, sign_callback(body, sponsor_key))  # and it verifies with the one the app read
    # The app is stricter in one way only: a key that is empty or blank counts as missing.
    if community_key.strip() and sponsor_key.strip():
        assert read_credentials()[:2] == (community_key, sponsor_key)
    else:
        with pytest.raises(ImproperlyConfigured, match="missing or empty"):
            read_credentials()
