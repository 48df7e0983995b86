"""pytest plugin of the sandbox, installed with the package (entry point ``pytest11``).

It does nothing until a test asks for one of its fixtures::

    def test_checkout(zentov_sandbox):          # a Sandbox on a free 127.0.0.1 port
        client = zentov_pay.Client(zentov_sandbox.community_key, zentov_sandbox.sponsor_key)
        order_id = client.create_payment(10.5, "CNY", "artist@example.com", NOTIFY_URL).order_id
        zentov_sandbox.pay(order_id)

    @pytest.mark.zentov_sandbox(faults={"duplicate_callbacks": True}, expire_after=5)
    def test_duplicates(zentov_sandbox): ...

``zentov_sandbox`` starts the sandbox with a database in a temporary folder and fast
callback retries, and stops it when the test ends. The marker passes keyword
arguments on to ``Sandbox``. While the test runs, two environment variables hold
the sandbox's base URL (both are put back as they were afterwards):

- ``ZENTOV_PAY_BASE_URL``: where the ``zentov_pay`` module sends its requests;
- ``ZENTOV_PAY_SANDBOX_URL``: the same URL, saying "a test's stand-in is running
  here". An app that reads its service URL from its own settings lets this one
  win, so that a test never reaches a stand-in the developer left running.

``zentov_serve_app`` serves the app under test, so that the sandbox's callbacks
reach its notify endpoint without a hand-written live server::

    def test_paid(zentov_sandbox, zentov_serve_app):
        shop_url = zentov_serve_app(create_app())   # WSGI (Flask, Django) or ASGI (FastAPI, Starlette)
        ...                                         # notify_url = shop_url + "/zentov/notify"

It returns the app's base URL (``http://127.0.0.1:<free port>``) and stops every
app it served when the test ends; see :mod:`zentov_pay_sandbox.app_server`.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import ExitStack
from typing import TYPE_CHECKING, Any, Literal

import pytest

if TYPE_CHECKING:
    from .sandbox import Sandbox

MARKER = "zentov_sandbox"
BASE_URL_VARIABLE = "ZENTOV_PAY_BASE_URL"
"""Read by the zentov_pay module on every request."""
SANDBOX_URL_VARIABLE = "ZENTOV_PAY_SANDBOX_URL"
"""Set only while a test's stand-in runs; an app's own setting must not send calls elsewhere then."""


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{MARKER}(**kwargs): keyword arguments for the Sandbox of the zentov_sandbox fixture"
    )


@pytest.fixture
def zentov_sandbox(
    request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch
) -> Iterator[Sandbox]:
    """A running Zentov Pay sandbox for one test; ZENTOV_PAY_BASE_URL and ZENTOV_PAY_SANDBOX_URL point at it."""
    from .sandbox import Sandbox  # Flask and waitress are needed only now

    options: dict[str, Any] = {"port": 0, "fast_retries": True}
    for marker in reversed(list(request.node.iter_markers(MARKER))):  # the closest marker wins
        if marker.args:
            raise pytest.UsageError(f"@pytest.mark.{MARKER} takes keyword arguments only, got {marker.args!r}")
        options.update(marker.kwargs)
    options.setdefault("db", tmp_path_factory.mktemp("zentov-sandbox") / "sandbox.sqlite3")
    with Sandbox(**options) as sandbox:
        monkeypatch.setenv(BASE_URL_VARIABLE, sandbox.base_url)
        monkeypatch.setenv(SANDBOX_URL_VARIABLE, sandbox.base_url)
        yield sandbox


@pytest.fixture
def zentov_serve_app() -> Iterator[Callable[..., str]]:
    """Serves a WSGI or ASGI app on a free 127.0.0.1 port: ``zentov_serve_app(app) -> base URL``.

    ``interface="wsgi"`` or ``"asgi"`` overrides the guess (an ``async def __call__`` is ASGI).
    ASGI apps need uvicorn. Every app served is stopped when the test ends.
    """
    from .app_server import AppServer  # waitress (and uvicorn) only now

    with ExitStack() as servers:

        def serve(app: Any, *, interface: Literal["auto", "wsgi", "asgi"] = "auto") -> str:
            return servers.enter_context(AppServer(app, interface=interface)).url

        yield serve
