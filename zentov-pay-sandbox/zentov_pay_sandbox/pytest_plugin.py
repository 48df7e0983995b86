"""pytest plugin of the sandbox, installed with the package (entry point ``pytest11``).

It does nothing until a test asks for its fixture::

    def test_checkout(zentov_sandbox):          # a Sandbox on a free 127.0.0.1 port
        client = zentov_pay.Client(zentov_sandbox.community_key, zentov_sandbox.sponsor_key)
        order_id = client.create_payment(10.5, "CNY", "artist@example.com", NOTIFY_URL).order_id
        zentov_sandbox.pay(order_id)

    @pytest.mark.zentov_sandbox(faults={"duplicate_callbacks": True}, expire_after=5)
    def test_duplicates(zentov_sandbox): ...

The fixture starts the sandbox with a database in a temporary folder and fast callback
retries, sets ``ZENTOV_PAY_BASE_URL`` for the test (undone afterwards) and stops the
sandbox when the test ends. The marker passes keyword arguments on to ``Sandbox``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator

import pytest

if TYPE_CHECKING:
    from .sandbox import Sandbox

MARKER = "zentov_sandbox"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{MARKER}(**kwargs): keyword arguments for the Sandbox of the zentov_sandbox fixture"
    )


@pytest.fixture
def zentov_sandbox(
    request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch
) -> Iterator[Sandbox]:
    """A running Zentov Pay sandbox for one test, with ZENTOV_PAY_BASE_URL pointing at it."""
    from .sandbox import Sandbox  # Flask and waitress are needed only now

    options: dict[str, Any] = {"port": 0, "fast_retries": True}
    for marker in reversed(list(request.node.iter_markers(MARKER))):  # the closest marker wins
        if marker.args:
            raise pytest.UsageError(f"@pytest.mark.{MARKER} takes keyword arguments only, got {marker.args!r}")
        options.update(marker.kwargs)
    options.setdefault("db", tmp_path_factory.mktemp("zentov-sandbox") / "sandbox.sqlite3")
    with Sandbox(**options) as sandbox:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sandbox.base_url)
        yield sandbox
