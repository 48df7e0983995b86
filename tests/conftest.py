"""Shared fixtures: the scripted local server and a client pointed at it."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from hypothesis import HealthCheck, settings

import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY, ScriptedService

# For runs under CPU emulation (qemu-user), chosen with --hypothesis-profile=emulated:
# generating inputs is there some ten times slower, which the too_slow health
# check and per-example deadlines would report as failures. Examples stay as many.
settings.register_profile("emulated", suppress_health_check=[HealthCheck.too_slow], deadline=None)


@pytest.fixture
def service(monkeypatch: pytest.MonkeyPatch) -> Iterator[ScriptedService]:
    svc = ScriptedService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", svc.base_url)
    yield svc
    svc.close()


@pytest.fixture
def client() -> zentov_pay.Client:
    return zentov_pay.Client(COMMUNITY_KEY, SPONSOR_KEY)
