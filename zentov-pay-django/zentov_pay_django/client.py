"""The process's one ``zentov_pay.Client``, built on first use.

Nothing is read at import or start-up, so ``manage.py migrate`` and friends run on
a machine without credentials; the first payment or callback builds the client.
A client never changes once built and is shared by all threads. Changing
``ZENTOV_PAY`` or ``WORKING_SPACE`` (``override_settings`` in tests) drops it.
"""

from __future__ import annotations

import os
import threading

import zentov_pay
from django.core.exceptions import ImproperlyConfigured
from django.core.signals import setting_changed
from django.dispatch import receiver

from .conf import get_config

_client: zentov_pay.Client | None = None
_lock = threading.Lock()


def build_client() -> zentov_pay.Client:
    """A new client from the current settings; raises when the credentials cannot be found."""
    config = get_config()
    if not config.keys_from_env:
        return zentov_pay.Client()  # WORKING_SPACE/auth_key.py, IS_LAN, or the current directory
    missing = [name for name in (config.community_key_env, config.sponsor_key_env) if name not in os.environ]
    if missing:
        raise ImproperlyConfigured(f"environment variable {' and '.join(missing)} not set (ZENTOV_PAY)")
    return zentov_pay.Client(os.environ[config.community_key_env], os.environ[config.sponsor_key_env])


def get_client() -> zentov_pay.Client:
    """The shared client, built once per process (thread-safe)."""
    global _client
    client = _client
    if client is None:
        with _lock:
            if _client is None:
                _client = build_client()
            client = _client
    return client


def reset_client() -> None:
    """Forgets the shared client; the next use builds it again from the settings and environment."""
    global _client
    with _lock:
        _client = None


@receiver(setting_changed)
def _settings_changed(*, setting: str, **kwargs) -> None:
    if setting in ("ZENTOV_PAY", "WORKING_SPACE"):
        reset_client()
