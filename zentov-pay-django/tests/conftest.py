"""Fixtures: one payment stand-in per session, credentials from the environment, signal recorders."""

from __future__ import annotations

import functools
import json
import os
import socket
import threading

import pytest
from zentov_pay_sandbox.testing import callback_text, sign_callback

SPONSOR_KEY = "sk_unit_tests"


def pytest_report_header(config):
    import django
    import zentov_pay_django

    engine = "postgresql" if os.environ.get("ZENTOV_TEST_PGHOST") else "sqlite"
    return f"zentov_pay_django from {os.path.dirname(zentov_pay_django.__file__)}; Django {django.__version__}; {engine}"


@pytest.fixture(scope="session")
def sandbox(tmp_path_factory):
    from zentov_pay_sandbox import Sandbox

    with Sandbox(db=tmp_path_factory.mktemp("sandbox") / "sandbox.sqlite3", port=0, fast_retries=True) as sb:
        yield sb


@pytest.fixture(scope="session")
def browser():
    """Headless Chromium through Selenium, with the given binary and driver (nothing downloaded)."""
    chromium, chromedriver = "/usr/bin/chromium", "/usr/bin/chromedriver"
    missing = [path for path in (chromium, chromedriver) if not os.path.exists(path)]
    if missing:
        pytest.skip(f"{' and '.join(missing)} not installed (apt-get install chromium chromium-driver)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install selenium)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run",
                     "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


@pytest.fixture
def keys(monkeypatch):
    """Sets the two credential variables the test settings name; returns a function to change them."""
    from zentov_pay_django.client import reset_client

    def use(community_key: str, sponsor_key: str) -> None:
        monkeypatch.setenv("ZENTOV_TEST_COMMUNITY_KEY", community_key)
        monkeypatch.setenv("ZENTOV_TEST_SPONSOR_KEY", sponsor_key)
        reset_client()

    use("ck_unit_tests", SPONSOR_KEY)
    yield use
    reset_client()


@pytest.fixture
def service(sandbox, keys, monkeypatch):
    """The stand-in with this process's client pointed at it; its faults are reset afterwards."""
    keys(sandbox.community_key, sandbox.sponsor_key)
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sandbox.base_url)
    yield sandbox
    sandbox.reset_faults()


@pytest.fixture
def signals():
    """Every payment signal sent while the test runs, as (event kind, payment order_id, payment state)."""
    from zentov_pay_django.signals import BY_KIND

    sent: list[tuple[str, str, str]] = []
    lock = threading.Lock()
    receivers = {}
    for name, signal in BY_KIND.items():
        def receiver(sender, payment, event, name=name, **kwargs):
            assert event.kind == name and event.payment_id == payment.pk
            with lock:
                sent.append((name, payment.order_id, payment.state))
        receivers[name] = receiver
        signal.connect(receiver, weak=False)
    yield sent
    for name, signal in BY_KIND.items():
        signal.disconnect(receivers[name])


# A callback body as the service writes it, by the stand-in's own composer; members set to None are left out.
callback_body = functools.partial(callback_text, notify_id="ord_test-1")


def post_callback(client, body: str | bytes, sponsor_key: str = SPONSOR_KEY, header: str = "X-Zentov-Signature"):
    signature = sign_callback(body, sponsor_key)  # over the exact bytes sent, UTF-8 or not
    return client.post("/zentov/notify/", body, content_type="application/json", headers={header: signature})


class ScriptedService:
    """A TCP server on 127.0.0.1 that answers every connection with the same raw bytes, then closes it."""

    def __init__(self) -> None:
        self.reply = b""
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.base_url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    head, _, rest = data.partition(b"\r\n\r\n")
                    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length:")), 0)
                    while len(rest) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        rest += chunk
                    conn.sendall(self.reply)
                except OSError:
                    pass

    def answer_json(self, payload) -> None:
        body = json.dumps(payload).encode()
        self.reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
            len(body), body)

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def scripted(keys, monkeypatch):
    server = ScriptedService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", server.base_url)
    yield server
    server.close()


@pytest.fixture
def held(keys, monkeypatch):
    """A scripted service that can hold its answers back (held_service.HeldService), where calls go."""
    from held_service import HeldService

    service = HeldService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", service.base_url)
    yield service
    service.close()


@pytest.fixture
def scripted_http_service(keys, settings, monkeypatch):
    """A scripted service (scripted_service.ScriptedHTTPService) where every call of the app goes, asked each time."""
    from scripted_service import ScriptedHTTPService

    server = ScriptedHTTPService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", server.base_url)  # the module itself aims at 127.0.0.1 as well
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": server.base_url, "TIMEOUT": 20,
                           "REFRESH_INTERVAL": 0}
    yield server
    server.close()
