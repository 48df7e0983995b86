"""Where the app's calls go, how long they may take, and which keys it trusts (what check says: test_checks)."""

from __future__ import annotations

import socket
import threading
import urllib.request
from decimal import Decimal

import pytest

from zentov_pay_django import PaymentError, refresh_payment, start_payment
from zentov_pay_django.models import Payment

STANDIN = ("sandbox_ck_unit", "sandbox_sk_unit")


class Silent:
    """A server on 127.0.0.1 that takes connections and never answers, until closed."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.base_url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held: list[socket.socket] = []
        self.closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.closed.set()
        self.sock.close()
        for conn in self.held:
            conn.close()


class Recorder(urllib.request.BaseHandler):
    """Notes the timeout and URL of each request urlopen is about to send, then stops it there."""
    handler_order = 900  # after the app's handler

    class Stop(Exception):
        pass

    def __init__(self):
        self.seen = []

    def http_request(self, request):
        self.seen.append((request.full_url, request.timeout))
        raise self.Stop()

    https_request = http_request


@pytest.fixture
def recorder():
    import zentov_pay_django.transport  # noqa: F401

    handler = Recorder()
    opener = urllib.request.build_opener()
    urllib.request.install_opener(opener)
    opener.add_handler(handler)
    yield handler
    urllib.request.install_opener(None)


@pytest.mark.django_db
def test_the_time_limit_bounds_the_apps_calls_and_nothing_else(keys, settings, monkeypatch, recorder):
    silent = Silent()
    try:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", silent.base_url)
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "TIMEOUT": 0.2}
        urllib.request.install_opener(None)  # the app's call goes out for real, to the silent server
        with pytest.raises(PaymentError, match="timed out"):
            start_payment(Decimal("1"), "CNY", "artist@example.com")
        with pytest.raises(PaymentError, match="timed out"):
            refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))
    finally:
        silent.close()
    assert socket.getdefaulttimeout() is None

    # The same opener seen from inside: the app's request carries the limit, another one in the process does not.
    opener = urllib.request.build_opener()
    opener.add_handler(recorder)
    urllib.request.install_opener(opener)
    with pytest.raises(PaymentError):
        start_payment(Decimal("1"), "CNY", "artist@example.com")
    with pytest.raises(Recorder.Stop):
        urllib.request.urlopen(silent.base_url + "/elsewhere")
    (app_url, app_timeout), (other_url, other_timeout) = recorder.seen
    assert app_timeout == 0.2 and other_timeout is socket._GLOBAL_DEFAULT_TIMEOUT


@pytest.mark.django_db
@pytest.mark.parametrize("env", [None, "http://127.0.0.1:9"], ids=["no-env", "env-elsewhere"])
def test_the_base_url_setting_is_where_calls_go(scripted, settings, monkeypatch, env):
    if env is None:
        monkeypatch.delenv("ZENTOV_PAY_BASE_URL")
    else:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", env)
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": scripted.base_url}
    scripted.answer_json({"data": {"order_id": "ord_b", "pay_url": "http://127.0.0.1/pay/ord_b"}})
    assert start_payment(Decimal("1"), "CNY", "artist@example.com").order_id == "ord_b"


@pytest.mark.django_db
@pytest.mark.parametrize(
    "where, refused",
    [
        ({}, "https://"),  # forgot the base URL: the live service
        ({"BASE_URL": "https://api.example"}, "https://api.example"),
        ({"BASE_URL": "loopback"}, None),
        ({"ENV": "loopback"}, None),
    ],
    ids=["live", "other-host", "loopback-setting", "loopback-env"],
)
def test_stand_in_keys_go_only_to_a_stand_in(scripted, keys, settings, monkeypatch, where, refused):
    keys(*STANDIN)
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL")
    if where.get("ENV") == "loopback":
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", scripted.base_url)
    if "BASE_URL" in where:
        base = scripted.base_url if where["BASE_URL"] == "loopback" else where["BASE_URL"]
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": base}
    scripted.answer_json({"data": {"order_id": "ord_s", "pay_url": "http://127.0.0.1/pay/ord_s"}})
    if refused is None:
        assert start_payment(Decimal("1"), "CNY", "artist@example.com").order_id == "ord_s"
        return
    with pytest.raises(PaymentError, match=f"refused to send the stand-in's keys to {refused}"):
        start_payment(Decimal("1"), "CNY", "artist@example.com")
    with pytest.raises(PaymentError, match="refused to send the stand-in's keys"):
        refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))


@pytest.mark.django_db
@pytest.mark.parametrize("blank", ["", "  "])
def test_start_payment_with_a_blank_key_is_a_payment_error(keys, blank):
    keys(blank, "sk_unit_tests")
    with pytest.raises(PaymentError, match="ZENTOV_TEST_COMMUNITY_KEY not set or empty"):
        start_payment(Decimal("1"), "CNY", "artist@example.com")


@pytest.mark.django_db
@pytest.mark.parametrize(
    "setting, process_default, sent",
    [
        (0.5, None, 0.5),
        (0.5, 30.0, 0.5),  # the setting wins for the app's calls
        (None, None, 5.0),  # the app's own default
        (None, 30.0, 5.0),  # a whole call's limit, whatever the project chose for each socket operation
    ],
    ids=["set", "set-beside-a-process-default", "unset", "unset-beside-a-process-default"],
)
def test_which_time_limit_an_apps_call_carries(keys, settings, recorder, setting, process_default, sent):
    if setting is not None:
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "TIMEOUT": setting}
    previous = socket.getdefaulttimeout()
    socket.setdefaulttimeout(process_default)
    try:
        with pytest.raises(PaymentError):
            start_payment(Decimal("1"), "CNY", "artist@example.com")
    finally:
        socket.setdefaulttimeout(previous)
    ((_, timeout),) = recorder.seen
    assert timeout == sent


def test_the_keys_a_stand_in_hands_out_are_known_as_a_stand_ins(tmp_path):
    from zentov_pay_sandbox import Sandbox

    from zentov_pay_django.client import Credentials

    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0) as sb:
        assert Credentials(sb.community_key, sb.sponsor_key, "the stand-in").standin
