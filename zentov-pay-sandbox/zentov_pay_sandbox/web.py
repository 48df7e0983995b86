"""HTTP face of the sandbox: the app every sandbox of the process serves, and the rules of every request.

The routes live in blueprints by concern: the client API (:mod:`.client_api`),
the payer's pages (:mod:`.payer`), the /_sandbox/ tools (:mod:`.tools_api`) and
the dashboard (:mod:`.dashboard`); their pages are the Jinja templates in
``templates/``.

Every request passes two checks first (:func:`guard`): its Host must be a name
the sandbox serves, so that a web page cannot reach it through DNS rebinding,
and a request that changes anything must not come from another site's page, so
that no page can make a browser move orders or switch faults.

An error on a page a person opens in a browser (the payment page, the
dashboard) is answered with a page; everywhere else with JSON.
"""

from __future__ import annotations

import functools
import logging
import threading

from flask import Flask, Response, request
from werkzeug.exceptions import HTTPException

from . import client_api, dashboard, payer, tools_api
from .checks import ApiError
from .context import ENVIRON_KEY, Context, context
from .dashboard import DASHBOARD_PATH
from .payer import PAY_PREFIX
from .replies import json_error, page_error
from .service import Service

log = logging.getLogger("zentov_pay_sandbox")

MAX_BODY = 256 * 1024
"""Bytes of a request body, chunked or not; more answers 413."""
SAFE_METHODS = ("GET", "HEAD", "OPTIONS")
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
"""Host names always answered, as a Host header writes them."""
SECURITY_HEADERS = {
    # no page of the sandbox may be framed by another site's page (clickjacking)
    "X-Frame-Options": "DENY",
    "Content-Security-Policy": "frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
}


def allowed_host_values(names: list[str], port: int) -> frozenset[str]:
    """The Host header values answered: each name with the port (a name given with a port, as it is)."""
    values = set()
    for name in names:
        if name.rpartition(":")[2].isdigit() and (name.startswith("[") and "]:" in name or name.count(":") == 1):
            values.add(name)
            continue
        values.add(f"{name}:{port}")
        if port == 80:
            values.add(name)
    return frozenset(values)


def is_page_path(path: str) -> bool:
    """Whether `path` is one a person opens in a browser: a payment page, or the dashboard and what lies under it."""
    return path.startswith(PAY_PREFIX) or path == DASHBOARD_PATH or path.startswith(DASHBOARD_PATH + "/")


def error_answer(status: int, detail: str) -> Response:
    """An error as the request's route answers: a page on a browser's page, JSON elsewhere."""
    return page_error(status, detail) if is_page_path(request.path) else json_error(status, detail)


class SandboxApp:
    """The WSGI entry of one sandbox: the shared app, serving this sandbox's service."""

    def __init__(self, app: Flask, context: Context) -> None:
        self.app = app
        self.context = context
        self.url_map = app.url_map

    def __call__(self, environ: dict, start_response):  # noqa: ANN204 - WSGI
        environ[ENVIRON_KEY] = self.context
        return self.app(environ, start_response)


def create_app(
    service: Service,
    instance_id: str = "",
    host_names: list[str] | None = None,
    port: int = 80,
    stopping: threading.Event | None = None,
) -> SandboxApp:
    """The WSGI app; `host_names` (default: loopback) and `port` say which Host headers it answers.

    `stopping` is set by the sandbox when it stops, so that requests still waiting give up.
    """
    names = tuple(host_names or LOOPBACK_NAMES)
    hosts = allowed_host_values(list(names), port)
    return SandboxApp(
        shared_app(), Context(service, instance_id, names, hosts, port, stopping or threading.Event())
    )


def guard() -> None:
    """Refuses a Host the sandbox does not answer to, and a change asked for by another site's page."""
    host = request.headers.get("Host", "")
    ctx = context()
    if host.lower() not in ctx.hosts:
        raise ApiError(
            400,
            f"Host {host[:80]!r} is not a name this sandbox answers to ({', '.join(ctx.names)}, port {ctx.port});"
            " start it with --allow-host NAME (Sandbox(allowed_hosts=[...])) to add one",
        )
    if request.method in SAFE_METHODS:
        return
    site = request.headers.get("Sec-Fetch-Site")
    origin = request.headers.get("Origin")
    if site not in (None, "same-origin", "none") or (origin is not None and origin.lower() != request.host_url[:-1].lower()):
        raise ApiError(403, "cross-site form posts are refused")


def api_error(exc: ApiError) -> Response:
    return error_answer(exc.status, exc.detail)


def http_error(exc: HTTPException) -> Response:
    if exc.code == 404:
        detail = f"no such endpoint: {request.method} {request.path}"
    elif exc.code == 405:
        detail = f"method {request.method} not allowed on {request.path}"
    else:
        detail = exc.description or exc.name
    return error_answer(exc.code or 500, detail)


def unexpected(exc: Exception) -> Response:
    log.exception("unexpected error on %s %s", request.method, request.path)
    return error_answer(500, f"the sandbox hit an internal error: {type(exc).__name__}")


def security_headers(response: Response) -> Response:
    response.headers.update(SECURITY_HEADERS)
    return response


@functools.cache
def shared_app() -> Flask:
    """The Flask app every sandbox of this process serves, built on first use."""
    app = Flask("zentov_pay_sandbox")
    app.config["MAX_CONTENT_LENGTH"] = MAX_BODY
    app.before_request(guard)
    app.after_request(security_headers)
    app.register_error_handler(ApiError, api_error)
    app.register_error_handler(HTTPException, http_error)
    app.register_error_handler(Exception, unexpected)
    for routes in (client_api, payer, tools_api, dashboard):
        app.register_blueprint(routes.blueprint)
    return app
