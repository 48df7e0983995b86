"""The app's one setting, ``ZENTOV_PAY``, read on every use (``override_settings`` applies).

    ZENTOV_PAY = {
        "NOTIFY_URL": "https://shop.example.com/zentov/notify/",   # where the service posts callbacks
        "SIGNATURE_HEADER": "X-Zentov-Signature",                   # the default
        # Credentials: by default read from WORKING_SPACE/auth_key.py as zentov_pay does.
        # Or name two environment variables, both or neither:
        "COMMUNITY_KEY_ENV": "ZENTOV_COMMUNITY_KEY",
        "SPONSOR_KEY_ENV": "ZENTOV_SPONSOR_KEY",
        "BASE_URL": "",              # the service's address; "" = ZENTOV_PAY_BASE_URL or the live service
        "SANDBOX": False,            # True: BASE_URL is a stand-in of the service, its keys may go there
        "TIMEOUT": 5,                # seconds one call to the service may take in all (lookup, connect,
                                     # TLS, sending, the whole answer); keep it well under the service's
                                     # 10 s for a callback, which may wait for a worker held by a call
        "RETENTION_DAYS": None,      # receipts and delivered events older than this are pruned by sync
        "UNMATCHED_DAYS": 30,        # kept callbacks no payment ever claimed are pruned after this
        "REFRESH_INTERVAL": 5,       # seconds between two refreshes of one payment from a public page
        "SYNC_SECONDS": 50,          # the time one zentov_pay_sync run may take; the rest waits for the next
        "DELIVERY_LEASE": 30,        # seconds a claim lasts unless its deliverer renews it (a live one
                                     # does, while its receivers run); then another may take the event over
    }
"""

from __future__ import annotations

from dataclasses import dataclass

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured

DEFAULT_SIGNATURE_HEADER = "X-Zentov-Signature"
DEFAULT_TIMEOUT = 5.0
TEXT_KEYS = ("NOTIFY_URL", "SIGNATURE_HEADER", "COMMUNITY_KEY_ENV", "SPONSOR_KEY_ENV", "BASE_URL")
DEFAULT_UNMATCHED_DAYS = 30
DEFAULT_REFRESH_INTERVAL = 5.0
DEFAULT_SYNC_SECONDS = 50.0
DEFAULT_DELIVERY_LEASE = 30.0
SECONDS_KEYS = {"REFRESH_INTERVAL": DEFAULT_REFRESH_INTERVAL, "SYNC_SECONDS": DEFAULT_SYNC_SECONDS,
                "DELIVERY_LEASE": DEFAULT_DELIVERY_LEASE}
KNOWN_KEYS = (*TEXT_KEYS, "SANDBOX", "TIMEOUT", "RETENTION_DAYS", "UNMATCHED_DAYS", *SECONDS_KEYS)


@dataclass(frozen=True)
class Config:
    notify_url: str
    signature_header: str
    community_key_env: str
    sponsor_key_env: str
    base_url: str
    sandbox: bool
    timeout: float | None  # None: not set, DEFAULT_TIMEOUT (transport.call_limit)
    retention_days: int | None
    unmatched_days: int
    refresh_interval: float
    sync_seconds: float
    delivery_lease: float

    @property
    def keys_from_env(self) -> bool:
        return bool(self.community_key_env)


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def config_problems(raw: object) -> list[str]:
    """What is wrong with the shape of a ZENTOV_PAY value; empty when nothing is."""
    if not isinstance(raw, dict):
        return [f"ZENTOV_PAY must be a dict, not {type(raw).__name__}"]
    problems = [f"unknown key {key!r} (known: {', '.join(KNOWN_KEYS)})" for key in raw if key not in KNOWN_KEYS]
    for key in TEXT_KEYS:
        if key in raw and not isinstance(raw[key], str):
            problems.append(f"{key} must be a str, not {type(raw[key]).__name__}")
    if raw.get("SIGNATURE_HEADER", DEFAULT_SIGNATURE_HEADER) == "":
        problems.append("SIGNATURE_HEADER must not be empty")
    if bool(raw.get("COMMUNITY_KEY_ENV")) != bool(raw.get("SPONSOR_KEY_ENV")):
        problems.append("COMMUNITY_KEY_ENV and SPONSOR_KEY_ENV go together: set both or neither")
    if "SANDBOX" in raw and not isinstance(raw["SANDBOX"], bool):
        problems.append(f"SANDBOX must be True or False, not {raw['SANDBOX']!r}")
    timeout = raw.get("TIMEOUT", DEFAULT_TIMEOUT)
    if not _is_number(timeout) or not 0 < timeout < float("inf"):
        problems.append(f"TIMEOUT must be a number of seconds greater than 0, not {timeout!r}")
    days = raw.get("RETENTION_DAYS")
    if days is not None and (not isinstance(days, int) or isinstance(days, bool) or days < 1):
        problems.append(f"RETENTION_DAYS must be None or a whole number of days, at least 1, not {days!r}")
    days = raw.get("UNMATCHED_DAYS", DEFAULT_UNMATCHED_DAYS)
    if not isinstance(days, int) or isinstance(days, bool) or not 1 <= days <= 36500:
        problems.append(f"UNMATCHED_DAYS must be a whole number of days from 1 to 36500, not {days!r}")
    for key, default in SECONDS_KEYS.items():
        seconds = raw.get(key, default)
        if not _is_number(seconds) or not 0 <= seconds < float("inf"):
            problems.append(f"{key} must be a number of seconds, 0 or more, not {seconds!r}")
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
        base_url=raw.get("BASE_URL", ""),
        sandbox=raw.get("SANDBOX", False),
        timeout=float(raw["TIMEOUT"]) if "TIMEOUT" in raw else None,
        retention_days=raw.get("RETENTION_DAYS"),
        unmatched_days=raw.get("UNMATCHED_DAYS", DEFAULT_UNMATCHED_DAYS),
        **{key.lower(): float(raw.get(key, default)) for key, default in SECONDS_KEYS.items()},
    )
