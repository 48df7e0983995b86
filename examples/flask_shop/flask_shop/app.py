"""A Flask shop that takes payments through Zentov Pay with the zentov_pay module itself.

Pages: ``GET /`` (the product and its Buy button), ``POST /buy`` (opens the
payment, sends the payer to the payment page), ``GET /orders/<ref>`` (the return
page), and ``POST /zentov/notify`` (the service's callbacks).

The zentov_pay module blocks, which suits a WSGI server's thread per request.
Its calls still run in a small pool of their own (``calls``) so that a page can
stop waiting at a time limit while the call finishes and records its answer.
"""

from __future__ import annotations

import html
import http.client
import logging
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from decimal import Decimal

import zentov_pay
from flask import Flask, Response, redirect, request

from .callbacks import SIGNATURE_HEADER, BadCallback, read_callback
from .orders import NOT_OPENED, OPENING, PENDING, Contradiction, Orders

log = logging.getLogger(__name__)

NOTIFY_PATH = "/zentov/notify"
"""The notify route, and exactly the path of the notify_url given to the service (Flask answers
this path with a "/" added with 404; a route ending in "/" would answer 308 without it, and the
service follows no redirect)."""
PRICE = Decimal("10.50")
CURRENCY = "CNY"
SERVICE_ERRORS = (RuntimeError, OSError, http.client.HTTPException)
"""What a zentov_pay request raises: the service's refusal, the network, a broken reply."""
CALL_THREADS = 16


@dataclass(frozen=True)
class Settings:
    community_key: str
    sponsor_key: str
    db: str
    shop_url: str = ""
    """The shop's public base URL, for the notify and return URLs; "" takes the request's own."""
    timeout: float = 10.0
    """Seconds a payer waits for the service before the order page takes over."""

    @classmethod
    def from_env(cls) -> Settings:
        """ZENTOV_COMMUNITY_KEY, ZENTOV_SPONSOR_KEY (required), SHOP_DB, SHOP_URL, ZENTOV_PAY_TIMEOUT."""
        return cls(
            community_key=os.environ["ZENTOV_COMMUNITY_KEY"],
            sponsor_key=os.environ["ZENTOV_SPONSOR_KEY"],
            db=os.environ.get("SHOP_DB", "shop.sqlite3"),
            shop_url=os.environ.get("SHOP_URL", "").rstrip("/"),
            timeout=float(os.environ.get("ZENTOV_PAY_TIMEOUT", "10")),
        )


def _page(title: str, body: str, status: int = 200, refresh: bool = False) -> Response:
    meta = '<meta http-equiv="refresh" content="2">' if refresh else ""
    return Response(
        f"<!doctype html><meta charset=utf-8>{meta}<title>{html.escape(title)}</title><h1>{html.escape(title)}</h1>{body}",
        status=status,
        mimetype="text/html",
    )


def create_app(settings: Settings) -> Flask:
    # Both keys given: Client() without them reads auth_key.py, and imports Django to look for it.
    client = zentov_pay.Client(settings.community_key, settings.sponsor_key)
    orders = Orders(settings.db)
    calls = ThreadPoolExecutor(CALL_THREADS, thread_name_prefix="zentov-pay")
    app = Flask(__name__)
    app.extensions["orders"] = orders

    def base_url() -> str:
        return settings.shop_url or request.host_url.rstrip("/")

    def open_payment(ref: str, notify_url: str, return_url: str) -> zentov_pay.PaymentResult:
        """Runs in the pool and records its own outcome, even when the page stopped waiting for it."""
        try:
            result = client.create_payment(
                float(PRICE), CURRENCY, "artist@example.com", notify_url, pay_mode="direct", return_url=return_url
            )
        except SERVICE_ERRORS as exc:
            orders.not_opened(ref, f"{type(exc).__name__}: {exc}")
            raise
        orders.opened(ref, result.order_id, result.pay_url)
        return result

    @app.get("/")
    def product() -> Response:
        return _page("A print", f'<p>{PRICE} {CURRENCY}</p><form method=post action="/buy"><button>Buy</button></form>')

    @app.post("/buy")
    def buy() -> Response:
        order = orders.new(PRICE, CURRENCY)
        here = base_url()
        call = calls.submit(open_payment, order.ref, here + NOTIFY_PATH, f"{here}/orders/{order.ref}")
        try:
            # The time limit bounds the payer's wait, not the call: it goes on and records what it gets.
            result = call.result(timeout=settings.timeout)
        except TimeoutError:
            return redirect(f"/orders/{order.ref}", 303)
        except SERVICE_ERRORS as exc:
            log.warning("order %s: create_payment failed: %s: %s", order.ref, type(exc).__name__, exc)
            return _page("The payment service is not available", "<p>Nothing was charged. Please try again.</p>", 502)
        return redirect(result.pay_url, 303)

    @app.get("/orders/<ref>")
    def order_page(ref: str) -> Response:
        order = orders.get(ref)
        if order is None:
            return _page("No such order", "", 404)
        if order.state == PENDING:  # its callback may be late or lost: ask the service
            try:
                answer = calls.submit(client.query_order, order.order_id).result(timeout=settings.timeout)
                order = orders.apply_answer(ref, answer)
            except (TimeoutError, *SERVICE_ERRORS) as exc:
                log.info("order %s: query_order failed: %s", ref, exc)
            except Contradiction as exc:
                log.error("order %s: %s", ref, exc)
        body = f"<p>Order {html.escape(order.ref)}: <strong id=state>{html.escape(order.state)}</strong></p>"
        if order.state == PENDING and order.pay_url:
            body += f'<p><a href="{html.escape(order.pay_url)}">Pay now</a></p>'
        elif order.state == OPENING:
            body += "<p>Waiting for the payment service; this page refreshes.</p>"
        elif order.state == NOT_OPENED:
            body += "<p>The payment could not be opened. Nothing was charged.</p>"
        return _page(f"Order {order.ref}", body, refresh=order.state == OPENING)

    @app.post(NOTIFY_PATH)
    def notify() -> Response:
        body = request.get_data()  # the bytes as they came: never request.form or request.json
        signature = request.headers.get(SIGNATURE_HEADER)
        try:
            callback = read_callback(client, body, signature)
        except BadCallback as exc:
            log.warning("refused a callback: %s", exc)
            orders.log_callback(body, signature, f"refused: {exc}")
            return Response("bad callback", 400, mimetype="text/plain")
        try:
            outcome = orders.apply_callback(callback)
        except Contradiction as exc:  # kept and answered 409: the service tries again, and it shows there
            log.error("%s", exc)
            orders.log_callback(body, signature, f"contradiction: {exc}")
            return Response("contradicts the shop's order", 409, mimetype="text/plain")
        orders.log_callback(body, signature, outcome)
        return Response("ok", mimetype="text/plain")

    return app


def app_from_env() -> Flask:
    """``flask --app "flask_shop.app:app_from_env()" run``; settings from the environment."""
    logging.basicConfig(level=logging.INFO)
    return create_app(Settings.from_env())
