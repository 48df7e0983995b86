import os
import sys
from pathlib import Path

import pytest

SANDBOX_SRC = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SANDBOX_SRC))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox_wire import Receiver, Wire  # noqa: E402
from zentov_pay_sandbox import Sandbox  # noqa: E402
from zentov_pay_sandbox.clock import ManualClock  # noqa: E402


@pytest.fixture
def sandbox(tmp_path):
    with Sandbox(db=tmp_path / "sandbox.sqlite3", port=0, fast_retries=True) as sb:
        yield sb


@pytest.fixture
def wire(sandbox):
    return Wire(sandbox.base_url, sandbox.community_key, sandbox.sponsor_key)


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


@pytest.fixture
def live(sandbox, monkeypatch):
    """The sandbox, with ZENTOV_PAY_BASE_URL pointing the client module at it."""
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sandbox.base_url)
    return sandbox


@pytest.fixture
def manual(tmp_path, monkeypatch):
    """A sandbox on a ManualClock, with fast retries and ZENTOV_PAY_BASE_URL pointing at it.

    Nothing happens later by itself: retries, held callbacks and expiries wait
    until the test turns ``manual.clock``.
    """
    with Sandbox(db=tmp_path / "manual.sqlite3", port=0, fast_retries=True, clock=ManualClock()) as sb:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sb.base_url)
        yield sb


@pytest.fixture(scope="session")
def cli_env():
    """Environment for running the package as a subprocess from the source tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(SANDBOX_SRC) + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("ZENTOV_PAY_BASE_URL", None)
    return env
