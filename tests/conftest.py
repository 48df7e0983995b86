"""Shared fixtures: the scripted local server and a client pointed at it, a
base URL that refuses connections, and a working directory for auth_key.py."""

from __future__ import annotations

import socket
from collections.abc import Iterator
from pathlib import Path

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


@pytest.fixture
def closed_port_url(monkeypatch: pytest.MonkeyPatch) -> str:
    """ZENTOV_PAY_BASE_URL set to a port on 127.0.0.1 that was bound and closed again."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}"
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", url)
    return url


@pytest.fixture
def key_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The working directory for Client() to read auth_key.py from: Django
    importable but unconfigured, IS_LAN and DJANGO_SETTINGS_MODULE unset."""
    import django.conf

    if django.conf.settings.configured:
        pytest.skip("Django settings were configured in this process")
    monkeypatch.delenv("IS_LAN", raising=False)
    monkeypatch.delenv("DJANGO_SETTINGS_MODULE", raising=False)
    monkeypatch.chdir(tmp_path)
    return tmp_path
