"""``manage.py check`` for the app's settings, credentials and URLs."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Sequence
from typing import Any
from urllib.parse import urlsplit

from django.apps import AppConfig
from django.conf import settings
from django.core.checks import CheckMessage, Error, Tags, Warning, register
from django.urls import NoReverseMatch, Resolver404, resolve, reverse

from .client import Credentials, read_credentials
from .conf import Config, config_problems, get_config
from .loopback import is_loopback
from .transport import LIVE_KEYS_TO_TEST_STANDIN, SANDBOX_URL_ENV, base_url_source, effective_base_url, sandbox_url_problem


def _is_http_url(value: str) -> bool:
    parts = urlsplit(value)
    return parts.scheme in ("http", "https") and bool(parts.netloc)


@register()
def check_settings(app_configs: Sequence[AppConfig] | None = None, **kwargs: Any) -> list[CheckMessage]:
    raw = getattr(settings, "ZENTOV_PAY", {})
    problems = config_problems(raw)
    if problems:
        return [Error(f"ZENTOV_PAY: {problem}", id="zentov_pay_django.E005") for problem in problems]
    messages: list[CheckMessage] = []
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

    for name, value in (("ZENTOV_PAY['BASE_URL']", config.base_url),
                        ("ZENTOV_PAY_BASE_URL", os.environ.get("ZENTOV_PAY_BASE_URL"))):
        if value and not _is_http_url(value):
            messages.append(Error(
                f"{name} is not an http(s) URL: {value!r}",
                hint="Leave it empty for the live service, or set it like http://127.0.0.1:8765 (a trailing slash is fine).",
                id="zentov_pay_django.E003",
            ))

    problem = _sandbox_url_problem()
    if problem:
        messages.append(Error(
            f"{problem[0].upper()}{problem[1:]}.",
            hint=f"Unset {SANDBOX_URL_ENV}: the stand-in's pytest fixture sets it while a test runs. For a stand-in"
                 " in development, set ZENTOV_PAY['BASE_URL'] instead.",
            id="zentov_pay_django.E014",
        ))
        return messages  # where calls go is unknown, and every call fails until it is unset

    credentials = _credentials()
    if isinstance(credentials, str):
        messages.append(Warning(
            f"Zentov Pay credentials cannot be found: {credentials}.",
            hint=_credentials_hint(config),
            id="zentov_pay_django.W001",
        ))
    elif not credentials.standin and os.environ.get(SANDBOX_URL_ENV):
        messages.append(Error(
            f"{LIVE_KEYS_TO_TEST_STANDIN[0].upper()}{LIVE_KEYS_TO_TEST_STANDIN[1:]}.",
            hint=f"Every call fails until {SANDBOX_URL_ENV} is unset, or the stand-in's keys are in use"
                 f" ({credentials.source} holds others).",
            id="zentov_pay_django.E014",
        ))
    elif credentials.standin:
        base_url = effective_base_url(config)
        if not (base_url and (is_loopback(base_url) or (config.sandbox and base_url == config.base_url))):
            messages.append(Error(
                f"The credentials ({credentials.source}) are the local stand-in's keys, but calls go to"
                f" {base_url or 'the live service'}: the app refuses to send them there.",
                hint="Point ZENTOV_PAY['BASE_URL'] at the stand-in (a loopback address, or set"
                " ZENTOV_PAY['SANDBOX'] = True for one elsewhere), or use the live keys.",
                id="zentov_pay_django.E009",
            ))
    return messages


def _credentials_hint(config: Config) -> str:
    """What the message of W001 does not say already, about the source of the keys in use."""
    if config.keys_from_env:
        return "A variable holding only white space counts as missing."
    return ("A key holding only white space counts as missing; zentov_pay reads the same auth_key.py when it is"
            " given no keys.")


def _sandbox_url_problem() -> str:
    value = os.environ.get(SANDBOX_URL_ENV, "")
    return sandbox_url_problem(value) if value else ""


def _credentials() -> Credentials | str:
    try:
        return read_credentials()
    except Exception as exc:
        return str(exc)


@register()
def check_receivers(app_configs: Sequence[AppConfig] | None = None, **kwargs: Any) -> list[CheckMessage]:
    """Nothing connected to payment_paid: every paid event would be stored as delivered at once, unheard."""
    from .models import Payment
    from .signals import payment_paid

    if payment_paid.has_listeners(Payment):
        return []
    return [Warning(
        "Nothing is connected to zentov_pay_django.signals.payment_paid: each paid event is stored as delivered"
        " as soon as it is written, and no order is fulfilled.",
        hint="Connect your receivers in your AppConfig.ready() (import the module that holds them, and make sure the"
             " app config is the one INSTALLED_APPS loads). Then send the events written meanwhile again:"
             " manage.py zentov_pay_deliver --again --since <when they went missing>.",
        id="zentov_pay_django.W015",
    )]


@register(Tags.security, deploy=True)
def check_deployment(app_configs: Sequence[AppConfig] | None = None, **kwargs: Any) -> list[CheckMessage]:
    """What must hold where real money moves (``manage.py check --deploy``)."""
    if config_problems(getattr(settings, "ZENTOV_PAY", {})):
        return []  # check_settings reports them
    config = get_config()
    messages: list[CheckMessage] = []
    credentials = _credentials()
    if isinstance(credentials, str):
        # Why, and what to do, is zentov_pay_django.W001's to say: check --deploy runs both.
        messages.append(Error("Zentov Pay credentials cannot be found, and no payment can be taken without them.",
                              hint="zentov_pay_django.W001 says which are missing, where they were looked for and"
                                   " how to set them.",
                              id="zentov_pay_django.E010"))
    elif credentials.standin:
        messages.append(Error(f"The credentials ({credentials.source}) are the local stand-in's keys.",
                              hint="Use the live keys where real payments are taken.", id="zentov_pay_django.E012"))
    if _sandbox_url_problem():
        return messages  # check_settings reports it (E014)
    base_url = effective_base_url(config)
    if base_url and (is_loopback(base_url) or urlsplit(base_url).scheme != "https"):
        messages.append(Error(
            f"Calls to the payment service go to {base_url}, a loopback or plain-http address: a stand-in,"
            " or a service reached without TLS.",
            hint=f"The address comes from {base_url_source(config)}. Leave ZENTOV_PAY['BASE_URL'] and"
                 " ZENTOV_PAY_BASE_URL unset for the live service, or give its https URL.",
            id="zentov_pay_django.E011",
        ))
    if _is_http_url(config.notify_url) and (is_loopback(config.notify_url)
                                            or urlsplit(config.notify_url).scheme != "https"):  # else E007
        messages.append(Warning(
            f"ZENTOV_PAY['NOTIFY_URL'] {config.notify_url!r} is plain http or a loopback address: the service"
            " cannot reach it, or reaches it without TLS.",
            hint="Give the public https URL of the notify view.",
            id="zentov_pay_django.W013",
        ))
    return messages


@register(Tags.urls)
def check_urls(app_configs: Sequence[AppConfig] | None = None, **kwargs: Any) -> list[CheckMessage]:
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
    if isinstance(notify_url, str) and _is_http_url(notify_url) and not _reaches_notify(notify_url):
        parts = urlsplit(notify_url)
        fixed = f"{parts.scheme}://{parts.netloc}{path}"
        return [Error(
            f"ZENTOV_PAY['NOTIFY_URL'] {notify_url!r} does not lead to the notify view, whose path is {path!r}:"
            " every callback would be answered 404, or redirected (a missing slash), which the service does not"
            " follow.",
            hint=f"Set ZENTOV_PAY['NOTIFY_URL'] = {fixed!r}.",
            id="zentov_pay_django.E008",
        )]
    return []


def _reaches_notify(url: str) -> bool:
    """Whether the path of ``url`` resolves, exactly as written, to the app's notify view."""
    path = urlsplit(url).path
    prefix = (getattr(settings, "FORCE_SCRIPT_NAME", None) or "").rstrip("/")
    if prefix:
        if not path.startswith(prefix + "/"):
            return False
        path = path[len(prefix):]
    try:
        match = resolve(path)
    except Resolver404:
        return False
    return match.view_name == "zentov_pay_django:notify"
