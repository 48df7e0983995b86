"""The plugin's fixtures: the app under test served as the notify target (WSGI and ASGI), and the environment they set."""

import json
import os
import queue
import sys
import urllib.error
import urllib.request

import pytest
from sandbox_wire import Wire, http

from zentov_pay_sandbox.app_server import MISSING_UVICORN, AppServer, interface_of
from zentov_pay_sandbox.pytest_plugin import zentov_sandbox, zentov_serve_app  # noqa: F401 - fixtures, also with -p no:zentov_sandbox
from zentov_pay_sandbox.testing import serve_app, sign_callback

pytest_plugins = ["pytester"]


def wsgi_receiver(calls: queue.Queue):
    """A bare WSGI app: records each POST (path, body bytes, signature header) and answers 200."""

    def app(environ, start_response):
        body = environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        if environ["REQUEST_METHOD"] == "POST":
            calls.put((environ["PATH_INFO"], body, environ.get("HTTP_X_ZENTOV_SIGNATURE", "")))
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"ok " + environ["PATH_INFO"].encode()]

    return app


class AsgiReceiver:
    """A bare ASGI app, the same as wsgi_receiver; `fail_start` makes its lifespan start-up fail."""

    def __init__(self, calls: queue.Queue, fail_start: bool = False) -> None:
        self.calls = calls
        self.fail_start = fail_start

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.failed" if self.fail_start else "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        body = b""
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        if scope["method"] == "POST":
            headers = dict(scope["headers"])
            self.calls.put((scope["path"], body, headers.get(b"x-zentov-signature", b"").decode()))
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"ok " + scope["path"].encode()})


needs_uvicorn = pytest.mark.skipif(
    not __import__("importlib.util").util.find_spec("uvicorn"), reason="uvicorn is not installed"
)
RECEIVERS = [
    pytest.param(wsgi_receiver, "wsgi", id="wsgi"),
    pytest.param(AsgiReceiver, "asgi", id="asgi", marks=needs_uvicorn),
]


@pytest.mark.parametrize("make_app,interface", RECEIVERS)
def test_the_served_app_receives_the_sandbox_callbacks(zentov_sandbox, zentov_serve_app, make_app, interface):
    calls = queue.Queue()
    app = make_app(calls)
    assert interface_of(app) == interface
    shop_url = zentov_serve_app(app)
    assert shop_url.startswith("http://127.0.0.1:")

    order_id = Wire.of(zentov_sandbox).create_ok(user_notify_url=shop_url + "/zentov/notify")
    zentov_sandbox.pay(order_id)
    path, body, signature = calls.get(timeout=30)
    assert path == "/zentov/notify"
    assert json.loads(body)["order_id"] == order_id
    assert signature == sign_callback(body, zentov_sandbox.sponsor_key)
    (delivery,) = zentov_sandbox.wait_for_deliveries(order_id, timeout=30)
    assert [a["http_status"] for a in delivery["attempts"]] == [200]


@pytest.mark.parametrize("make_app,interface", RECEIVERS)
def test_serve_app_stops_at_the_end_of_its_block(make_app, interface):
    with serve_app(make_app(queue.Queue()), interface=interface) as url:
        status, _, body = http("GET", url + "/here")
        assert (status, body) == (200, b"ok /here")
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url + "/here", timeout=10)


class SyncCallable:
    def __call__(self, environ, start_response): ...


async def asgi_function(scope, receive, send): ...


@pytest.mark.parametrize(
    "app,interface",
    [
        (wsgi_receiver(queue.Queue()), "wsgi"),
        (SyncCallable(), "wsgi"),
        (asgi_function, "asgi"),
        (AsgiReceiver(queue.Queue()), "asgi"),
    ],
    ids=["wsgi function", "wsgi object", "asgi function", "asgi object"],
)
def test_interface_guess(app, interface):
    assert interface_of(app) == interface


def test_refusals(monkeypatch):
    with pytest.raises(TypeError, match="must be a WSGI or ASGI callable, not str"):
        AppServer("app")
    with pytest.raises(ValueError, match="interface must be 'auto', 'wsgi' or 'asgi', not 'rsgi'"):
        AppServer(asgi_function, interface="rsgi")
    monkeypatch.setitem(sys.modules, "uvicorn", None)  # what an environment without uvicorn imports
    with pytest.raises(ImportError) as caught:
        AppServer(asgi_function).start()
    assert str(caught.value) == MISSING_UVICORN


@needs_uvicorn
def test_an_asgi_app_that_fails_to_start_is_reported():
    server = AppServer(AsgiReceiver(queue.Queue(), fail_start=True))
    with pytest.raises(RuntimeError, match="the ASGI app did not start"):
        server.start()
    assert server.url == ""


def test_the_fixture_sets_both_urls_for_its_test_only(pytester, monkeypatch):
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", "http://127.0.0.1:1/before")
    monkeypatch.delenv("ZENTOV_PAY_SANDBOX_URL", raising=False)
    pytester.makepyfile(
        """
        import os
        from zentov_pay_sandbox.pytest_plugin import zentov_sandbox

        def test_during(zentov_sandbox):
            assert os.environ["ZENTOV_PAY_BASE_URL"] == zentov_sandbox.base_url
            assert os.environ["ZENTOV_PAY_SANDBOX_URL"] == zentov_sandbox.base_url

        def test_after():
            assert os.environ["ZENTOV_PAY_BASE_URL"] == "http://127.0.0.1:1/before"
            assert "ZENTOV_PAY_SANDBOX_URL" not in os.environ
        """
    )
    pytester.runpytest_inprocess("-p", "no:cacheprovider").assert_outcomes(passed=2)
    assert os.environ["ZENTOV_PAY_BASE_URL"] == "http://127.0.0.1:1/before"
    assert "ZENTOV_PAY_SANDBOX_URL" not in os.environ
