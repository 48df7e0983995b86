"""How the app's calls to the service travel: its time limit, its base URL, and where its keys may go.

``zentov_pay`` sends each request through ``urllib.request.urlopen(request)``
with no timeout of its own. ``urlopen`` runs the request through the handlers
of one opener, and a handler's ``http_request``/``https_request`` may change a
request before it is sent. The app adds one such handler, once, to the opener
``urlopen`` uses (building urllib's default one if the host installed none).
It acts only while the app itself is calling the service: ``call`` sets a
context variable for the length of the call (each thread and each asyncio task
has its own), and outside it the handler hands every request on untouched. So
``ZENTOV_PAY["TIMEOUT"]`` bounds the app's calls and nothing else in the
process; ``socket.setdefaulttimeout`` and ``install_opener`` would have changed
every request of the process. With ``TIMEOUT`` unset, a default the project
set with ``socket.setdefaulttimeout`` is kept for the app's calls too.
"""

from __future__ import annotations

import contextvars
import ipaddress
import os
import socket
import threading
import urllib.error
import urllib.request
from typing import Any, NamedTuple
from urllib.parse import urlsplit

from django.core.exceptions import ImproperlyConfigured

from .client import get_built
from .conf import DEFAULT_TIMEOUT, Config, get_config


class StandInKeysRefused(ImproperlyConfigured):
    """The stand-in's keys were about to be sent to an address that is not a stand-in."""


class ServiceUnreachable(ConnectionError):
    """No connection to the service: the message names the URL tried and the setting that chose it."""


class _Call(NamedTuple):
    timeout: float | None  # None: the request keeps the process's default
    base_url: str  # where the app sends the call; "" leaves the module's own choice (the live service)
    standin_keys: bool
    standin_url: str  # a stand-in named in the settings, beside loopback addresses
    tried: list[str]  # the URLs requested during the call, for messages


_current: contextvars.ContextVar[_Call | None] = contextvars.ContextVar("zentov_pay_django_call", default=None)


def is_loopback(url: str) -> bool:
    host = urlsplit(url).hostname or ""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def effective_base_url(config: Config | None = None) -> str:
    """Where calls go: ``ZENTOV_PAY["BASE_URL"]``, else ``ZENTOV_PAY_BASE_URL``; "" for the live service."""
    config = config or get_config()
    return config.base_url or os.environ.get("ZENTOV_PAY_BASE_URL", "")


def base_url_source(config: Config | None = None) -> str:
    """Which setting chose where calls go, for messages."""
    config = config or get_config()
    if config.base_url:
        return "ZENTOV_PAY['BASE_URL']"
    if os.environ.get("ZENTOV_PAY_BASE_URL"):
        return "the environment variable ZENTOV_PAY_BASE_URL"
    return "the live service's address (neither ZENTOV_PAY['BASE_URL'] nor ZENTOV_PAY_BASE_URL is set)"


def _rebased(url: str, base_url: str) -> str:
    module_base = os.environ.get("ZENTOV_PAY_BASE_URL", "")  # what the module put in front of the path
    if not (module_base and url.startswith(module_base)):
        parts = urlsplit(url)
        module_base = f"{parts.scheme}://{parts.netloc}"  # the live service's origin
    return base_url.rstrip("/") + url[len(module_base):]


class _AppRequests(urllib.request.BaseHandler):
    handler_order = 100  # before the HTTP handlers, which set the Host header from the URL

    def http_request(self, request: urllib.request.Request) -> urllib.request.Request:
        call = _current.get()
        if call is None:
            return request  # not the app's call: untouched
        if call.base_url:  # also drops a trailing slash of ZENTOV_PAY_BASE_URL, which the module keeps
            request.full_url = _rebased(request.full_url, call.base_url)
        call.tried.append(request.full_url)
        if call.standin_keys and not (is_loopback(request.full_url) or (
                call.standin_url and request.full_url.startswith(call.standin_url.rstrip("/") + "/"))):
            origin = "{0.scheme}://{0.netloc}".format(urlsplit(request.full_url))
            raise StandInKeysRefused(
                f"refused to send the stand-in's keys to {origin}: they go only to a loopback address or to"
                " ZENTOV_PAY['BASE_URL'] with ZENTOV_PAY['SANDBOX'] = True; set ZENTOV_PAY['BASE_URL'] to the"
                " stand-in, or use the live keys")
        if call.timeout is not None and request.timeout is socket._GLOBAL_DEFAULT_TIMEOUT:
            request.timeout = call.timeout
        return request

    https_request = http_request


_handler = _AppRequests()
_install_lock = threading.Lock()


def _installed() -> None:
    """Adds the handler to the opener ``urlopen`` uses, unless it is there already."""
    opener = urllib.request._opener  # what urlopen uses; None until it is first needed
    if opener is not None and _handler in opener.handlers:
        return
    with _install_lock:
        opener = urllib.request._opener
        if opener is None:
            opener = urllib.request.build_opener()  # what urlopen would build itself
            urllib.request.install_opener(opener)
        if _handler not in opener.handlers:
            opener.add_handler(_handler)


def _unreachable(exc: urllib.error.URLError, tried: list[str], config: Config) -> ServiceUnreachable:
    url = tried[-1] if tried else effective_base_url(config) or "the live service"
    reason = exc.reason if isinstance(exc.reason, str) else f"{type(exc.reason).__name__}: {exc.reason}"
    hint = ("is the stand-in running? Start one with 'zentov-sandbox serve'" if is_loopback(url)
            else "check that address, and the network between this machine and it")
    return ServiceUnreachable(f"nothing answers at {url} ({reason}); the address comes from"
                              f" {base_url_source(config)}: {hint}")


def call(method: str, *args: Any, **kwargs: Any) -> Any:
    """``client.<method>(...)`` on the shared client, as the app's own call (time limit, base URL, key guard).

    A connection that cannot be made raises ``ServiceUnreachable`` naming the URL
    tried and the setting that chose it.
    """
    config = get_config()
    built = get_built()
    _installed()
    timeout = config.timeout
    if timeout is None and socket.getdefaulttimeout() is None:
        timeout = DEFAULT_TIMEOUT  # unset, and the project chose no default for its sockets either
    tried: list[str] = []
    token = _current.set(_Call(timeout, effective_base_url(config), built.credentials.standin,
                               config.base_url if config.sandbox else "", tried))
    try:
        return getattr(built.client, method)(*args, **kwargs)
    except urllib.error.URLError as exc:
        if isinstance(exc, urllib.error.HTTPError) or isinstance(exc.reason, TimeoutError):
            raise
        raise _unreachable(exc, tried, config) from exc
    finally:
        _current.reset(token)
