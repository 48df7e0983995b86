"""Shared fixtures: the scripted local server and a client pointed at it."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY, ScriptedService


@pytest.fixture
def service(monkeypatch: pytest.MonkeyPatch) -> Iterator[ScriptedService]:
    svc = ScriptedService()
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", svc.base_url)
    yield svc
    svc.close()


@pytest.fixture
def client() -> zentov_pay.Client:
    return zentov_pay.Client(COMMUNITY_KEY, SPONSOR_KEY)
