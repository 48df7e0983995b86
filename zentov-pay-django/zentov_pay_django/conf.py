"""The app's one setting, ``ZENTOV_PAY``, read on every use (``override_settings`` applies).

    ZENTOV_PAY = {
        "NOTIFY_URL": "https://shop.example.com/zentov/notify/",   # where the service posts callbacks
        "SIGNATURE_HEADER": "X-Zentov-Signature",                   # the default
        # Credentials: by default zentov_pay.Client() finds them itself (WORKING_SPACE/auth_key.py).
        # Or name two environment variables, both or neither:
        "COMMUNITY_KEY_ENV": "ZENTOV_COMMUNITY_KEY",
        "SPONSOR_KEY_ENV": "ZENTOV_SPONSOR_KEY",
    }
"""

from __future__ import annotations

from dataclasses import dataclass

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured

DEFAULT_SIGNATURE_HEADER = "X-Zentov-Signature"
KNOWN_KEYS = ("NOTIFY_URL", "SIGNATURE_HEADER", "COMMUNITY_KEY_ENV", "SPONSOR_KEY_ENV")


@dataclass(frozen=True)
class Config:
    notify_url: str
    signature_header: str
    community_key_env: str
    sponsor_key_env: str

    @property
    def keys_from_env(self) -> bool:
        return bool(self.community_key_env)


def config_problems(raw: object) -> list[str]:
    """What is wrong with the shape of a ZENTOV_PAY value; empty when nothing is."""
    if not isinstance(raw, dict):
        return [f"ZENTOV_PAY must be a dict, not {type(raw).__name__}"]
    problems = [f"unknown key {key!r} (known: {', '.join(KNOWN_KEYS)})" for key in raw if key not in KNOWN_KEYS]
    for key in KNOWN_KEYS:
        if key in raw and not isinstance(raw[key], str):
            problems.append(f"{key} must be a str, not {type(raw[key]).__name__}")
    if raw.get("SIGNATURE_HEADER", DEFAULT_SIGNATURE_HEADER) == "":
        problems.append("SIGNATURE_HEADER must not be empty")
    if bool(raw.get("COMMUNITY_KEY_ENV")) != bool(raw.get("SPONSOR_KEY_ENV")):
        problems.append("COMMUNITY_KEY_ENV and SPONSOR_KEY_ENV go together: set both or neither")
    return problems


def get_config() -> Config:
    raw = getattr(settings, "ZENTOV_PAY", {})
    problems = config_problems(raw)
    if problems:
        raise ImproperlyConfigured("ZENTOV_PAY: " + "; ".join(problems))
    return Config(
        notify_url=raw.get("NOTIFY_URL", ""),
        signature_header=raw.get("SIGNATURE_HEADER", DEFAULT_SIGNATURE_HEADER),
        community_key_env=raw.get("COMMUNITY_KEY_ENV", ""),
        sponsor_key_env=raw.get("SPONSOR_KEY_ENV", ""),
    )
