"""The app's calls on the wire: one time limit for the whole exchange, and the stand-in's keys kept on this machine."""

from __future__ import annotations

import io
import socket
import threading
import time
import urllib.request
from decimal import Decimal

import pytest
from django.core.management import CommandError, call_command
from hypothesis import given
from hypothesis import strategies as st

from zentov_pay_django import PaymentError, refresh_on_return, refresh_payment, start_payment
from zentov_pay_django.client import Credentials
from zentov_pay_django.loopback import is_loopback
from zentov_pay_django.models import Payment

TRICKLE_SECONDS = 60  # how long each trickling server would hold a call that waits for it
BOUND = 15  # a call with TIMEOUT = 1 ends well within this, however loaded the machine
STANDIN = ("sandbox_ck_unit", "sandbox_sk_unit")
REPLY = b'{"data": {"order_id": "ord_p", "pay_url": "http://127.0.0.1/pay/ord_p"}}'


class Server:
    """A TCP server on 127.0.0.1 that hands each connection to ``answer(conn, server)`` in a thread, until closed."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.closed = threading.Event()
        self.conns: list[socket.socket] = []
        self.seen: list[bytes] = []  # what each connection sent, for the answers that read it
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn = self.sock.accept()[0]
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            self.answer(conn, self)
        except OSError:
            pass

    def trickle(self, conn, data: bytes) -> None:
        """Sends ``data`` a byte every half second: TRICKLE_SECONDS for 120 bytes."""
        for byte in data[:2 * TRICKLE_SECONDS]:
            if self.closed.wait(0.5):  # the pace of the trickle; ends when the test closes the server
                return
            conn.sendall(bytes([byte]))

    def close(self):
        self.closed.set()
        self.sock.close()
        for conn in self.conns:
            conn.close()


def silent(conn, server):
    server.closed.wait()


def trickled_head(conn, server):
    server.trickle(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + b"X-Slow: " + b"." * 200)


def trickled_body(conn, server):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n")
    server.trickle(conn, b'{"data": {"order_id": "ord_slow", ' + b" " * 200)


def trickled_tls(conn, server):
    server.trickle(conn, b"\x16\x03\x03\x01\x00" + b"\x02" * 200)  # a handshake record whose bytes never end


def service_itself(conn, server):
    """Reads one request and answers it as the service would: what a proxy in front of it would pass on."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    server.seen.append(data)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close"
                 b"\r\n\r\n%s" % (len(REPLY), REPLY))


@pytest.fixture
def serve():
    servers = []

    def start(answer):
        servers.append(Server(answer))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def own_opener():
    """urllib's opener built afresh for the test (it reads the proxy variables when built), and dropped after."""
    urllib.request.install_opener(None)
    yield
    urllib.request.install_opener(None)


def limited(settings, base_url):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "TIMEOUT": 1, "BASE_URL": base_url}


@pytest.mark.django_db
@pytest.mark.parametrize(
    "answer, scheme, step",
    [
        (silent, "http", "waiting for the answer"),
        (trickled_head, "http", "waiting for the answer"),
        (trickled_body, "http", "reading the answer"),
        (silent, "https", "the TLS handshake"),  # an https URL for a server that never speaks TLS
        (trickled_tls, "https", "the TLS handshake"),
    ],
    ids=["silent", "trickled-head", "trickled-body", "tls-never-completes", "tls-trickled"],
)
def test_a_call_ends_within_its_time_limit_whatever_the_service_does(keys, settings, serve, answer, scheme, step):
    server = serve(answer)
    limited(settings, f"{scheme}://127.0.0.1:{server.port}")
    started = time.monotonic()
    with pytest.raises(PaymentError) as caught:
        start_payment(Decimal("1"), "CNY", "artist@example.com")
    assert time.monotonic() - started < BOUND
    reason = caught.value.reason
    assert reason.startswith(f"timed out {step}: no whole answer from {scheme}://127.0.0.1:{server.port}/")
    assert "within 1 s (ZENTOV_PAY['TIMEOUT']" in reason and "ZENTOV_PAY['BASE_URL']" in reason
    assert caught.value.payment.state == "failed"


def run_sync():
    errors = io.StringIO()
    with pytest.raises(CommandError, match="1 payment.s. could not be refreshed"):
        call_command("zentov_pay_sync", stdout=io.StringIO(), stderr=errors)
    assert "timed out reading the answer" in errors.getvalue()


@pytest.mark.django_db
@pytest.mark.parametrize(
    "entry",
    [
        lambda payment: refresh_payment(payment),
        refresh_on_return,  # never raises: the payment is shown as stored
        lambda payment: run_sync(),
    ],
    ids=["refresh_payment", "refresh_on_return", "zentov_pay_sync"],
)
def test_every_way_of_asking_the_service_is_bounded(keys, settings, serve, entry):
    server = serve(trickled_body)
    limited(settings, f"http://127.0.0.1:{server.port}")
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("1"), currency="CNY")
    started = time.monotonic()
    try:
        entry(payment)
    except PaymentError as exc:
        assert exc.reason.startswith("query_order failed: timed out reading the answer")
    assert time.monotonic() - started < BOUND
    assert server.conns  # it was asked
    payment.refresh_from_db()
    assert payment.state == "pending"


@pytest.fixture
def proxy(serve, monkeypatch, own_opener):
    """A proxy on 127.0.0.1 that every proxy variable names; it notes each request and answers it itself."""
    server = serve(service_itself)
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.setenv(name, f"http://127.0.0.1:{server.port}")
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return server


@pytest.mark.django_db
@pytest.mark.parametrize("standin", [True, False], ids=["standin-keys-go-direct", "live-keys-use-the-proxy"])
def test_the_stand_ins_keys_never_go_through_a_proxy(scripted, keys, settings, proxy, standin):
    if standin:
        keys(*STANDIN)
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": scripted.base_url}
    scripted.answer_json({"data": {"order_id": "ord_direct", "pay_url": "http://127.0.0.1/pay/ord_direct"}})
    payment = start_payment(Decimal("1"), "CNY", "artist@example.com")
    if standin:
        assert (payment.order_id, proxy.seen, proxy.conns) == ("ord_direct", [], [])
    else:  # the proxy is still honoured for everything else
        assert payment.order_id == "ord_p"
        assert proxy.seen[0].startswith(f"POST {scripted.base_url}/".encode())


@pytest.mark.django_db
def test_a_time_limit_holds_through_a_proxy(keys, settings, serve, monkeypatch, own_opener):
    slow_proxy = serve(trickled_body)
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{slow_proxy.port}")
    monkeypatch.delenv("no_proxy", raising=False)
    limited(settings, "http://pay.example")
    started = time.monotonic()
    with pytest.raises(PaymentError, match="timed out reading the answer: no whole answer from http://pay.example/"):
        start_payment(Decimal("1"), "CNY", "artist@example.com")
    assert time.monotonic() - started < BOUND


KEY_PADDING = st.text(st.characters(exclude_characters="0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                      max_size=4)


@given(before=KEY_PADDING, after=KEY_PADDING, swapped=st.booleans(), one=st.sampled_from(["both", "community",
                                                                                          "sponsor"]))
def test_the_stand_ins_keys_are_known_however_padded_or_placed(before, after, swapped, one):
    community, sponsor = (before + STANDIN[0] + after, before + STANDIN[1] + after)
    community, sponsor = {"both": (community, sponsor), "community": (community, "sk_live"),
                          "sponsor": ("ck_live", sponsor)}[one]
    if swapped:
        community, sponsor = sponsor, community
    assert Credentials(community, sponsor, "test").standin


@pytest.mark.parametrize("pair", [("ck_live", "sk_live"), ("ck_sandbox_x", "sk_live_sandbox_x")])
def test_live_keys_are_not_taken_for_the_stand_ins(pair):
    assert not Credentials(*pair, "test").standin


# How this machine may be written in a URL's host; each is E011 under check --deploy, and the stand-in's keys
# may be sent there.
LOOPBACK = ["localhost", "LOCALHOST", "localhost.", "shop.localhost", "Shop.Localhost.", "ｌｏｃａｌｈｏｓｔ",
            "127.0.0.1", "127.0.0.1.", "127.1", "127.255.255.254", "0x7f.1", "0177.0.0.1", "2130706433", "0",
            "0.0.0.0", "[::1]", "[::]", "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "１２７.０.０.１"]
ELSEWHERE = ["pay.example", "localhost.example", "notlocalhost", "127.0.0.1.example", "128.0.0.1", "10.0.0.1",
             "[::2]", "[::ffff:10.0.0.1]", "1.2.3.4.5", "0x80.1"]
# The spellings above that reach a server listening on 127.0.0.1 without a name lookup.
REACH_127_0_0_1 = ["LOCALHOST", "127.1", "0x7f.1", "0177.0.0.1", "2130706433", "0", "0.0.0.0",
                   "[::ffff:127.0.0.1]"]


@pytest.mark.parametrize("host", LOOPBACK + ELSEWHERE)
def test_loopback_however_spelt(keys, settings, monkeypatch, host):
    from django.core.checks import run_checks

    here = host in LOOPBACK
    assert is_loopback(f"https://{host}:8443/api") is here
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL", raising=False)
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": f"https://{host}"}
    found = {m.id for m in run_checks(include_deployment_checks=True)}
    assert ("zentov_pay_django.E011" in found) is here


@pytest.mark.django_db
@pytest.mark.parametrize("host", REACH_127_0_0_1)
def test_the_stand_ins_keys_go_to_this_machine_however_it_is_spelt(scripted, keys, settings, monkeypatch, host):
    keys(*STANDIN)
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL")
    port = scripted.base_url.rsplit(":", 1)[1]
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": f"http://{host}:{port}"}
    scripted.answer_json({"data": {"order_id": "ord_h", "pay_url": "http://127.0.0.1/pay/ord_h"}})
    assert start_payment(Decimal("1"), "CNY", "artist@example.com").order_id == "ord_h"
