"""HTTP face of the sandbox: the client API, the payment page and the /_sandbox/ tools.

Every request passes two checks first (:func:`create_app`'s ``guard``): its Host
must be a name the sandbox serves, so that a web page cannot reach it through DNS
rebinding, and a request that changes anything must not come from another site's
page, so that no page can make a browser move orders or switch faults.
"""

from __future__ import annotations

import functools
import json
import logging
import threading
import time

from flask import Flask, Response, redirect, render_template_string, request
from werkzeug.exceptions import HTTPException

from .checks import ApiError, parse_fields, text, web_url_error
from .context import ENVIRON_KEY, Context, context, service
from .dashboard import DASHBOARD_PATH, register_dashboard
from .service import Service
from .states import PAY_PENDING
from .views import iso_time

log = logging.getLogger("zentov_pay_sandbox")

CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"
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
HTML_PREFIXES = ("/pay/", DASHBOARD_PATH)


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


def _string_member(payload: dict, name: str) -> str | None:
    """A member of a JSON object that must be a string when it is there (None when absent or null)."""
    return text(payload.get(name), name)


def _json_body() -> object:
    """The request's JSON body (None when there is none or it is no JSON)."""
    try:
        return request.get_json(silent=True)
    except RecursionError:
        raise ApiError(400, "the JSON body nests too deeply") from None


def json_response(payload: object, status: int = 200) -> Response:
    body = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
    return Response(body, status=status, mimetype="application/json")


def _error(status: int, detail: str) -> Response:
    return json_response({"detail": detail}, status)


PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{ title }} · Zentov Pay sandbox</title>
<style>
  :root { color-scheme: light dark; --accent: #0b5cad; }
  body { font: 16px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; padding: 2rem 1rem; }
  main { max-width: 32rem; margin: 0 auto; }
  .note { border: 1px solid; border-radius: .4rem; padding: .4rem .8rem; font-size: .9rem; }
  h1 { font-size: 1.6rem; margin: 1.2rem 0 .8rem; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: .3rem 1rem; margin: 0 0 1.5rem; }
  dt { font-weight: 600; }
  dd { margin: 0; overflow-wrap: anywhere; }
  .actions { display: flex; gap: .6rem; flex-wrap: wrap; }
  button { font: inherit; padding: .55rem 1.3rem; border-radius: .4rem; border: 2px solid var(--accent);
           background: transparent; color: inherit; cursor: pointer; }
  button.primary { background: var(--accent); color: #fff; }
  button:focus-visible, a:focus-visible { outline: 3px solid #f5a623; outline-offset: 2px; }
  .help { font-size: .9rem; }
</style>
</head>
<body>
<main>
<p class="note" role="note">Sandbox payment service: no real money moves.</p>
<h1>{{ title }}</h1>
{% if message %}<p role="status">{{ message }}</p>{% endif %}
<dl>
  <dt>Order</dt><dd>{{ order.order_id }}</dd>
  <dt>Amount</dt><dd>{{ order.amount }}</dd>
  <dt>Currency</dt><dd>{{ order.currency }}</dd>
  <dt>Mode</dt><dd>{{ order.pay_mode }}</dd>
  {% if order.pay_mode == "split" %}<dt>Recipient</dt><dd>{{ order.recipient_account }}</dd>{% endif %}
  <dt>Status</dt><dd>{{ order.state }}</dd>
  {% if expires %}<dt>Expires</dt><dd><time datetime="{{ expires }}">{{ expires }}</time></dd>{% endif %}
</dl>
{% if order.pay_status == pending %}
<form method="post" action="{{ action }}" aria-describedby="help">
  <div class="actions">
    <button class="primary" type="submit" name="action" value="pay">Pay</button>
    <button type="submit" name="action" value="fail">Fail</button>
    <button type="submit" name="action" value="cancel">Cancel</button>
  </div>
</form>
<p id="help" class="help">Pay completes the payment. Fail simulates a declined payment.
Cancel closes the order as the payer would by walking away.</p>
{% elif order.return_url %}
<p><a href="{{ order.return_url }}">Back to the shop</a></p>
{% endif %}
</main>
</body>
</html>
"""

RESULT_TITLES = {
    "pending": "Pay {amount} {currency}",
    "paid": "Payment complete",
    "failed": "Payment failed",
    "closed": "Payment cancelled",
    "closed (expired)": "This order has expired",
    "settled": "Payment complete",
    "refunded": "Payment refunded",
}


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


@functools.cache
def shared_app() -> Flask:
    """The Flask app every sandbox of this process serves, built on first use."""
    app = Flask("zentov_pay_sandbox")
    app.config["MAX_CONTENT_LENGTH"] = MAX_BODY

    # -- the checks every request passes ------------------------------------

    @app.before_request
    def guard():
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

    # -- errors -------------------------------------------------------------

    @app.errorhandler(ApiError)
    def api_error(exc: ApiError):
        if request.path.startswith("/pay/"):
            return _page_error(exc.status, exc.detail)
        if request.path.startswith(DASHBOARD_PATH):  # a person's browser: the reason as plain text
            return Response(exc.detail + "\n", status=exc.status, mimetype="text/plain")
        return _error(exc.status, exc.detail)

    @app.errorhandler(HTTPException)
    def http_error(exc: HTTPException):
        if exc.code == 404:
            detail = f"no such endpoint: {request.method} {request.path}"
        elif exc.code == 405:
            detail = f"method {request.method} not allowed on {request.path}"
        else:
            detail = exc.description or exc.name
        if request.path.startswith("/pay/"):
            return _page_error(exc.code or 500, detail)
        return _error(exc.code or 500, detail)

    @app.after_request
    def security_headers(response: Response) -> Response:
        response.headers.update(SECURITY_HEADERS)
        return response

    @app.errorhandler(Exception)
    def unexpected(exc: Exception):
        log.exception("unexpected error on %s %s", request.method, request.path)
        detail = f"the sandbox hit an internal error: {type(exc).__name__}"
        if request.path.startswith(HTML_PREFIXES):
            return _page_error(500, detail)
        return _error(500, detail)

    def _page_error(status: int, detail: str):
        html = render_template_string(
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{{ detail }}</title></head>"
            "<body><main><h1>{{ detail }}</h1><p>HTTP {{ status }}</p></main></body></html>",
            detail=detail[:1].upper() + detail[1:],
            status=status,
        )
        return Response(html, status=status, mimetype="text/html")

    # -- the client API -----------------------------------------------------

    def _injected_fault(fields: dict) -> Response | None:
        faults = service().faults_for_key(fields.get("community_key"))
        if faults.api_delay:
            time.sleep(faults.api_delay)
        if faults.api_error:
            return _error(500, "internal error injected by the sandbox (fault api_error; see /_sandbox/dashboard)")
        return None

    @app.post(CREATE_PATH, strict_slashes=False)
    def create_payment():
        fields = parse_fields(request.get_data(cache=False), "form body")
        if (fault := _injected_fault(fields)) is not None:
            return fault
        order_id = service().create_payment(fields)
        pay_url = request.host_url + "pay/" + order_id
        return json_response({"data": {"order_id": order_id, "pay_url": pay_url}})

    @app.get(QUERY_PATH, strict_slashes=False)
    def order_status():
        fields = parse_fields(request.query_string, "query string")
        if (fault := _injected_fault(fields)) is not None:
            return fault
        return json_response({"data": service().query_order(fields)})

    # -- the payment page ---------------------------------------------------

    def _render(order: dict, status: int = 200, message: str = "") -> Response:
        title = RESULT_TITLES.get(order["state"], order["state"]).format(**order)
        html = render_template_string(
            PAGE,
            title=title,
            order=order,
            message=message,
            action=f"/pay/{order['order_id']}",
            pending=PAY_PENDING,
            expires=iso_time(order["expires_at"]) if order["pay_status"] == PAY_PENDING else None,
        )
        return Response(html, status=status, mimetype="text/html")

    @app.get("/pay/<order_id>")
    def pay_page(order_id: str):
        return _render(service().order(order_id))

    @app.post("/pay/<order_id>")
    def pay_choice(order_id: str):
        action = request.form.get("action", "")
        if action not in ("pay", "fail", "cancel"):
            return _page_error(400, f"unknown action '{action[:40]}'; expected pay, fail or cancel")
        try:
            order = service().apply(order_id, action)
        except ApiError as exc:
            if exc.status != 409:
                raise
            return _render(service().order(order_id), 409, "This order can no longer be paid.")
        back = order["return_url"]
        if back and web_url_error(back) is None:  # a database from before URLs were checked may hold any
            return redirect(back, code=303)
        return _render(order)

    # -- tools for scripts and tests ----------------------------------------

    @app.get("/_sandbox/ping")
    def ping():
        return json_response({"data": {"instance": context().instance_id, "db": service().store.path}})

    @app.get("/_sandbox/community")
    def community():
        community_key, sponsor_key = service().demo_community()
        return json_response({"data": {"community_key": community_key, "sponsor_key": sponsor_key}})

    @app.get("/")
    def front():
        return redirect(DASHBOARD_PATH, code=303)

    @app.post("/_sandbox/communities")
    def add_community():
        payload = _json_body()
        if payload is None:
            name = request.form.get("name")
        elif isinstance(payload, dict):
            name = _string_member(payload, "name")
        else:
            raise ApiError(400, 'send a JSON object such as {"name": "shop"}, or nothing')
        community_key, sponsor_key = service().add_community(name or "community")
        return json_response({"data": {"community_key": community_key, "sponsor_key": sponsor_key}})

    @app.get("/_sandbox/orders")
    def list_orders():
        return json_response({"data": service().orders()})

    @app.get("/_sandbox/orders/<order_id>")
    def show_order(order_id: str):
        return json_response({"data": service().order(order_id)})

    @app.post("/_sandbox/orders/<order_id>/<verb>")
    def order_verb(order_id: str, verb: str):
        payload = _json_body()
        reason = payload.get("reason") if isinstance(payload, dict) else None
        return json_response({"data": service().apply(order_id, verb, reason=reason)})

    @app.get("/_sandbox/deliveries")
    def list_deliveries():
        return json_response({"data": service().outbox.deliveries(request.args.get("order_id"))})

    @app.get("/_sandbox/faults")
    def show_faults():
        return json_response({"data": service().faults(request.args.get("community_key"))})

    @app.post("/_sandbox/faults")
    def change_faults():
        payload = _json_body()
        if not isinstance(payload, dict):
            raise ApiError(400, 'send a JSON object such as {"api_error": true, "community_key": "ck_..."}')
        community_key = _string_member(payload, "community_key")
        payload.pop("community_key", None)
        return json_response({"data": service().set_faults(community_key, payload)})

    @app.delete("/_sandbox/faults")
    def reset_faults():
        return json_response({"data": service().set_faults(request.args.get("community_key"), None)})

    register_dashboard(app)

    return app
