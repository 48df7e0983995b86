"""How the app's calls to the service travel: their time limit, their base URL, and where their keys may go.

``zentov_pay`` sends each request through ``urllib.request.urlopen(request)``
with no timeout of its own, and reads the answer's body after ``urlopen`` has
returned. ``urlopen`` runs the request through the handlers of one opener: a
handler's ``http_request`` may change a request before it is sent, and its
``http_open`` may open it itself. The app adds one such handler, once, to the
opener ``urlopen`` uses (building urllib's default one if the host installed
none). It acts only while the app itself is calling the service: ``call`` sets
a context variable for the length of the call (each thread and each asyncio
task has its own), and outside it the handler hands every request on
untouched. ``socket.setdefaulttimeout`` and ``install_opener`` would have
changed every request of the process.

**A total time limit.** ``ZENTOV_PAY["TIMEOUT"]`` bounds the whole call: name
lookup, connecting, TLS handshake, sending and the whole answer, body
included, however slowly the service trickles it. The handler opens the
app's requests over the connection classes of ``deadline``, which end every
step by the call's deadline, a read that the module makes after ``urlopen``
returned included. Whatever the step, the call then raises ``ServiceTimedOut``,
which names the URL, the step and the setting.

**The stand-in's keys** go to a loopback address (``loopback`` says what
counts as this machine), or to a ``BASE_URL`` declared a stand-in, and never
through a proxy: a call carrying them is checked on its URL before it is sent,
opened directly (a proxy, even one on this machine, would be a third party
reading them), and checked again on the address its socket is connected to,
before the first byte is written. Other calls go through the proxies of the
opener (``http_proxy``, ``https_proxy``, a ``ProxyHandler``) as urllib would send them.
"""

from __future__ import annotations

import contextvars
import functools
import http.client
import os
import socket
import threading
import urllib.error
import urllib.request
from typing import Any
from urllib.parse import urlsplit

from django.core.exceptions import ImproperlyConfigured

from .client import get_built
from .conf import DEFAULT_TIMEOUT, Config, get_config
from .deadline import Connection, Deadline, TLSConnection, watchdog
from .loopback import is_loopback, is_loopback_address
from .stored import text


class StandInKeysRefused(ImproperlyConfigured):
    """The stand-in's keys were about to be sent to an address that is not a stand-in."""


class ServiceUnreachable(ConnectionError):
    """No connection to the service: the message names the URL tried and the setting that chose it."""


class ServiceRefused(RuntimeError):
    """The service answered with an error, or with something that is no answer: the message says what, then the URL
    asked and the setting that chose it."""


class ServiceTimedOut(ServiceUnreachable, TimeoutError):
    """No whole answer within ``ZENTOV_PAY["TIMEOUT"]``: the message names the URL, the step and the setting."""


class _Call(Deadline):
    """One call of the app to the service, as its requests and connections see it."""

    def __init__(self, limit: float, base_url: str, standin_keys: bool, standin_url: str) -> None:
        super().__init__(limit)
        self.base_url = base_url  # where the app sends the call; "" leaves the module's own choice (the live service)
        self.standin_keys = standin_keys
        self.standin_url = standin_url  # a stand-in named in the settings, beside loopback addresses
        self.tried: list[str] = []  # the URLs requested during the call, for messages

    def connected(self, sock: socket.socket, host: str, port: int) -> None:
        """The stand-in's keys only to where the socket is connected to this machine, or to the declared stand-in."""
        if not self.standin_keys:
            return
        peer = sock.getpeername()[0]
        if is_loopback_address(peer):
            return
        if self.standin_url:
            declared = urlsplit(self.standin_url)
            if _origin(host, port, "") == _origin(declared.hostname or "", declared.port, declared.scheme):
                return
        watchdog.release(sock)
        sock.close()
        raise _refused(f"{host} port {port} (connected to {peer}, not this machine)")


_current: contextvars.ContextVar[_Call | None] = contextvars.ContextVar("zentov_pay_django_call", default=None)


# Set by the stand-in's pytest fixture while it runs: every call of the app goes to that stand-in, whatever the
# settings say, so a test never reaches the developer's own stand-in (or anything else) by a settings file.
SANDBOX_URL_ENV = "ZENTOV_PAY_SANDBOX_URL"


def sandbox_url_problem(value: str) -> str:
    """Why ``ZENTOV_PAY_SANDBOX_URL`` cannot be where calls go; "" when it can."""
    parts = urlsplit(value)
    if parts.scheme not in ("http", "https") or not parts.netloc or any(c.isspace() or not c.isprintable() for c in value):
        return f"the environment variable {SANDBOX_URL_ENV} is not an http(s) URL: {value!r}"
    if not is_loopback(value):
        return (f"the environment variable {SANDBOX_URL_ENV} is {value!r}, not a loopback address: it names the"
                " stand-in a test runs on this machine, and nothing else")
    return ""


LIVE_KEYS_TO_TEST_STANDIN = (
    f"the environment variable {SANDBOX_URL_ENV} names a test's stand-in, but the keys in use are not the"
    " stand-in's: live keys never go to it, and nothing was sent. Unset it (the stand-in's pytest fixture sets"
    " it only while a test runs)")


def effective_base_url(config: Config | None = None) -> str:
    """Where calls go: ``ZENTOV_PAY_SANDBOX_URL`` (a loopback address, or ``ImproperlyConfigured``), else
    ``ZENTOV_PAY["BASE_URL"]``, else ``ZENTOV_PAY_BASE_URL``; "" for the live service."""
    sandbox_url = os.environ.get(SANDBOX_URL_ENV, "")
    if sandbox_url:
        problem = sandbox_url_problem(sandbox_url)
        if problem:
            raise ImproperlyConfigured(f"{problem}; unset it, or set it to the stand-in's address")
        return sandbox_url
    config = config or get_config()
    return config.base_url or os.environ.get("ZENTOV_PAY_BASE_URL", "")


def base_url_source(config: Config | None = None) -> str:
    """Which setting chose where calls go, for messages."""
    if os.environ.get(SANDBOX_URL_ENV):
        return (f"the environment variable {SANDBOX_URL_ENV} (the stand-in's pytest fixture sets it; it wins over"
                " ZENTOV_PAY['BASE_URL'] and ZENTOV_PAY_BASE_URL)")
    config = config or get_config()
    if config.base_url:
        return "ZENTOV_PAY['BASE_URL']"
    if os.environ.get("ZENTOV_PAY_BASE_URL"):
        return "the environment variable ZENTOV_PAY_BASE_URL"
    return "the live service's address (neither ZENTOV_PAY['BASE_URL'] nor ZENTOV_PAY_BASE_URL is set)"


def call_limit(config: Config | None = None) -> float:
    """The seconds one call to the service may take in all: ``ZENTOV_PAY["TIMEOUT"]``, or its default."""
    config = config or get_config()
    return config.timeout if config.timeout is not None else DEFAULT_TIMEOUT


def _rebased(url: str, base_url: str) -> str:
    module_base = os.environ.get("ZENTOV_PAY_BASE_URL", "")  # what the module put in front of the path
    if not (module_base and url.startswith(module_base)):
        parts = urlsplit(url)
        module_base = f"{parts.scheme}://{parts.netloc}"  # the live service's origin
    return base_url.rstrip("/") + url[len(module_base):]


def _origin(host: str, port: int | None, scheme: str) -> tuple[str, int]:
    return host.lower().removesuffix("."), port or (443 if scheme == "https" else 80)


def _refused(origin: str) -> StandInKeysRefused:
    return StandInKeysRefused(
        f"refused to send the stand-in's keys to {origin}: they go only to a loopback address or to"
        " ZENTOV_PAY['BASE_URL'] with ZENTOV_PAY['SANDBOX'] = True; set ZENTOV_PAY['BASE_URL'] to the"
        " stand-in, or use the live keys")


# Note [What the app's calls rely on in urllib and http.client]
#
# The handler below works only because these hold, in every CPython the app supports; none is a documented
# promise, so tests/test_urllib_reliance.py checks each one on the interpreter it runs on:
#  1. urlopen(request) without an opener argument uses the module global urllib.request._opener, builds
#     urllib's default one into it on first use when it is None, and install_opener sets it (``_installed``).
#  2. urlopen passes socket._GLOBAL_DEFAULT_TIMEOUT (the sentinel for "nobody chose a timeout"), and
#     OpenerDirector.open stores the timeout on the request *before* the request processors run, so the
#     limit ``http_request`` sets is the one the connection gets.
#  3. AbstractHTTPHandler.do_open(http_class, request, **kwargs) builds the connection as
#     http_class(host, timeout=request.timeout, **kwargs) (``_open_as_call`` passes the call that way).
#  4. HTTPConnection.connect() opens its socket through the instance's ``_create_connection`` (set by
#     __init__), which ``deadline.Connection`` replaces; HTTPSConnection keeps its TLS context in
#     ``_context`` and a proxy tunnel's host in ``_tunnel_host`` (``deadline.TLSConnection``).
#  5. HTTPSHandler keeps the TLS context it was built with in ``_context`` (``https_open``).
# Should one stop holding, the app's calls would lose their time limit or key guard without a word: the test
# fails first.


class _AppRequests(urllib.request.AbstractHTTPHandler):
    # Before ProxyHandler (100) and the HTTP handlers (500): these would open the app's requests their own
    # way, and the HTTP handlers set the Host header from the URL, which the request step below may change.
    handler_order = 50

    def http_request(self, request: urllib.request.Request) -> urllib.request.Request:
        call = _current.get()
        if call is None:
            return request  # not the app's call: untouched
        if call.base_url:  # also drops a trailing slash of ZENTOV_PAY_BASE_URL, which the module keeps
            request.full_url = _rebased(request.full_url, call.base_url)
        call.tried.append(request.full_url)
        if call.standin_keys and not (is_loopback(request.full_url) or (
                call.standin_url and request.full_url.startswith(call.standin_url.rstrip("/") + "/"))):
            raise _refused("{0.scheme}://{0.netloc}".format(urlsplit(request.full_url)))
        request.timeout = call.limit
        return request

    https_request = http_request

    def http_open(self, request: urllib.request.Request) -> http.client.HTTPResponse | None:
        call = _current.get()
        return None if call is None else self._open_as_call(Connection, request, call)

    def https_open(self, request: urllib.request.Request) -> http.client.HTTPResponse | None:
        call = _current.get()
        if call is None:
            return None
        # The opener's TLS settings (its HTTPSHandler's context: CA files and the like), else http.client's default.
        # See Note [What the app's calls rely on in urllib and http.client].
        context = next((handler._context for handler in self.parent.handlers
                        if isinstance(handler, urllib.request.HTTPSHandler)), None)
        return self._open_as_call(TLSConnection, request, call, context=context)

    def _open_as_call(self, connection: type[Connection], request: urllib.request.Request, call: _Call,
              **kwargs: Any) -> http.client.HTTPResponse | None:
        if not call.standin_keys and not getattr(request, "_zentov_pay_proxied", False):
            # The opener's proxies, set on the request as ProxyHandler would (it may also reopen it itself).
            request._zentov_pay_proxied = True  # type: ignore[attr-defined]
            for handler in self.parent.handlers:
                proxy_open = getattr(handler, f"{request.type}_open", None)
                if isinstance(handler, urllib.request.ProxyHandler) and proxy_open is not None:
                    response = proxy_open(request)
                    if response is not None:
                        return response
        return self.do_open(functools.partial(connection, call=call), request, **kwargs)


_handler = _AppRequests()
_install_lock = threading.Lock()


def _installed() -> None:
    """Adds the handler to the opener ``urlopen`` uses, unless it is there already.

    See Note [What the app's calls rely on in urllib and http.client].
    """
    opener = urllib.request._opener  # type: ignore[attr-defined]  # what urlopen uses; None until first needed
    if opener is not None and _handler in opener.handlers:
        return
    with _install_lock:
        opener = urllib.request._opener  # type: ignore[attr-defined]
        if opener is None:
            opener = urllib.request.build_opener()  # what urlopen would build itself
            urllib.request.install_opener(opener)
        if _handler not in opener.handlers:
            opener.add_handler(_handler)


def _where(call: _Call, config: Config) -> str:
    """The URL last tried, without its query (which carries the community key and a signature), for messages."""
    return call.tried[-1].split("?", 1)[0] if call.tried else effective_base_url(config) or "the live service"


def _unreachable(exc: urllib.error.URLError, call: _Call, config: Config) -> ServiceUnreachable:
    url = _where(call, config)
    reason = exc.reason if isinstance(exc.reason, str) else f"{type(exc.reason).__name__}: {exc.reason}"
    hint = ("is the stand-in running? Start one with 'zentov-sandbox serve'" if is_loopback(url)
            else "check that address, and the network between this machine and it")
    return ServiceUnreachable(f"nothing answers at {url} ({_without_queries(reason, call)}); the address comes from"
                              f" {base_url_source(config)}: {hint}")


def _timed_out(call: _Call, config: Config) -> ServiceTimedOut:
    url = _where(call, config)
    setting = ("ZENTOV_PAY['TIMEOUT']" if config.timeout is not None
               else "the default of ZENTOV_PAY['TIMEOUT'], which is not set")
    hint = ""
    if call.step == "the TLS handshake":
        hint = "; an https URL whose server never completes a TLS handshake may be a plain-http server (http://)"
    return ServiceTimedOut(
        f"timed out {call.step}: no whole answer from {url} within {call.limit:g} s ({setting}, the limit of"
        f" the whole call); the address comes from {base_url_source(config)}{hint}")


def _without_queries(said: str, call: _Call) -> str:
    """``said`` with the query of every URL the call tried cut out: it carries the community key, a nonce and
    a signature, and http.client quotes the request's path and query in some of its errors."""
    for url in call.tried:
        query = urlsplit(url).query
        if query:
            said = said.replace(query, "…")
    return said


def _refused_by_service(exc: Exception, call: _Call, config: Config) -> ServiceRefused:
    # What the service said comes first (a shop may show "HTTP 400: ..."), cut so that where it went is never cut off.
    said = str(exc) if isinstance(exc, RuntimeError) else f"{type(exc).__name__}: {exc}"
    return ServiceRefused(f"{text(_without_queries(said, call), 1000)} (from {_where(call, config)}; the address"
                          f" comes from {base_url_source(config)})")


def _is_timeout(exc: BaseException) -> bool:
    return isinstance(exc, TimeoutError) or isinstance(getattr(exc, "reason", None), TimeoutError)


def call(method: str, *args: Any, **kwargs: Any) -> Any:
    """``client.<method>(...)`` on the shared client, as the app's own call (time limit, base URL, key guard).

    A call that does not end within ``ZENTOV_PAY["TIMEOUT"]`` raises
    ``ServiceTimedOut``; a connection that cannot be made raises
    ``ServiceUnreachable``; an error the service answers (``HTTP 401: ...``) or an
    answer that is not HTTP raises ``ServiceRefused``. Each names the URL tried and
    the setting that chose it.
    """
    config = get_config()
    built = get_built()
    _installed()
    if os.environ.get(SANDBOX_URL_ENV) and not built.credentials.standin:
        raise ImproperlyConfigured(LIVE_KEYS_TO_TEST_STANDIN)
    state = _Call(call_limit(config), effective_base_url(config), built.credentials.standin,
                  config.base_url if config.sandbox else "")
    token = _current.set(state)
    try:
        result = getattr(built.client, method)(*args, **kwargs)
    except Exception as exc:
        if state.expired or _is_timeout(exc):
            raise _timed_out(state, config) from exc
        if isinstance(exc, urllib.error.URLError) and not isinstance(exc, urllib.error.HTTPError):
            raise _unreachable(exc, state, config) from exc
        if state.tried and isinstance(exc, (RuntimeError, http.client.HTTPException)):
            raise _refused_by_service(exc, state, config) from exc
        raise
    finally:
        for sock in state.sockets:
            watchdog.release(sock)
        _current.reset(token)
    if state.expired:  # cut at the deadline: what was read is not the whole answer
        raise _timed_out(state, config)
    return result
