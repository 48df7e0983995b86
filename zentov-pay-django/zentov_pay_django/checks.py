"""``manage.py check`` for the app's settings, credentials and URLs."""

from __future__ import annotations

import os
import pathlib
from urllib.parse import urlsplit

from django.conf import settings
from django.core.checks import Error, Tags, Warning, register
from django.urls import NoReverseMatch, reverse

from .conf import config_problems, get_config


def _is_http_url(value: str) -> bool:
    parts = urlsplit(value)
    return parts.scheme in ("http", "https") and bool(parts.netloc)


@register()
def check_settings(app_configs=None, **kwargs):
    raw = getattr(settings, "ZENTOV_PAY", {})
    problems = config_problems(raw)
    if problems:
        return [Error(f"ZENTOV_PAY: {problem}", id="zentov_pay_django.E005") for problem in problems]
    messages = []
    config = get_config()
    if not config.notify_url:
        messages.append(Warning(
            "ZENTOV_PAY['NOTIFY_URL'] is not set, so no payment can be started.",
            hint="Set it to the absolute URL of the app's notify view, e.g. 'https://shop.example.com/zentov/notify/'.",
            id="zentov_pay_django.W006",
        ))
    elif not _is_http_url(config.notify_url):
        messages.append(Error(
            f"ZENTOV_PAY['NOTIFY_URL'] is not an absolute http(s) URL: {config.notify_url!r}",
            id="zentov_pay_django.E007",
        ))

    working_space = getattr(settings, "WORKING_SPACE", None)
    if isinstance(working_space, pathlib.PurePath):
        messages.append(Warning(
            f"WORKING_SPACE is a {type(working_space).__name__}; zentov_pay reads it only when it is a str and"
            " otherwise looks for auth_key.py elsewhere without a word.",
            hint='Make it a str, e.g. WORKING_SPACE = str(BASE_DIR / "var").',
            id="zentov_pay_django.W002",
        ))

    base_url = os.environ.get("ZENTOV_PAY_BASE_URL")
    if base_url is not None and not _is_http_url(base_url):
        messages.append(Error(
            f"ZENTOV_PAY_BASE_URL is not an http(s) URL: {base_url!r}",
            hint="Unset it for the real service, or set it like http://127.0.0.1:8765 (no trailing slash).",
            id="zentov_pay_django.E003",
        ))

    from .client import build_client

    try:
        build_client()  # reads auth_key.py or the environment; keeps nothing
    except Exception as exc:
        messages.append(Warning(
            f"Zentov Pay credentials cannot be found: {exc}",
            hint="Write COMMUNITY_KEY and SPONSOR_KEY to auth_key.py in WORKING_SPACE (a str), or name two"
            " environment variables in ZENTOV_PAY['COMMUNITY_KEY_ENV'] and ZENTOV_PAY['SPONSOR_KEY_ENV'].",
            id="zentov_pay_django.W001",
        ))
    return messages


@register(Tags.urls)
def check_urls(app_configs=None, **kwargs):
    try:
        path = reverse("zentov_pay_django:notify")
    except NoReverseMatch:
        return [Error(
            "The notify view of zentov_pay_django is not in the URLconf, so callbacks cannot arrive.",
            hint='Add path("zentov/", include("zentov_pay_django.urls")) to your urls.py.',
            id="zentov_pay_django.E004",
        )]
    raw = getattr(settings, "ZENTOV_PAY", {})  # a malformed value is check_settings' to report
    notify_url = raw.get("NOTIFY_URL") if isinstance(raw, dict) else None
    if isinstance(notify_url, str) and _is_http_url(notify_url) and not urlsplit(notify_url).path.endswith(path):
        return [Warning(
            f"ZENTOV_PAY['NOTIFY_URL'] {notify_url!r} does not end with the notify view's path {path!r}.",
            id="zentov_pay_django.W008",
        )]
    return []
