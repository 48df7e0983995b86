"""A FastAPI shop that takes payments through Zentov Pay with the zentov_pay module itself.

Pages: ``GET /`` (the product and its Buy button), ``POST /buy`` (opens the
payment, sends the payer to the payment page), ``GET /orders/{ref}`` (the return
page), and ``POST /zentov/notify`` (the service's callbacks).

The zentov_pay module blocks: each request waits on the network in the calling
thread. An ``async def`` endpoint must never call it directly, or the whole event
loop waits with it and every other request of the process queues behind it
(``bench_async.py`` measures this). Every call below runs in a worker thread
through ``anyio.to_thread.run_sync``.
"""

from __future__ import annotations

import html
import http.client
import logging
import os
from dataclasses import dataclass
from decimal import Decimal

import anyio
import anyio.to_thread
import zentov_pay
from fastapi import FastAPI, Request
from fastapi.responses import (
    HTMLResponse,
    PlainTextResponse,
    RedirectResponse,
    Response,
)

from .callbacks import SIGNATURE_HEADER, BadCallback, read_callback
from .orders import NOT_OPENED, OPENING, PENDING, Contradiction, Orders

log = logging.getLogger(__name__)

NOTIFY_PATH = "/zentov/notify"
"""The notify route, and exactly the path of the notify_url given to the service. Starlette answers
the same path with a "/" added or left out with a 307 redirect, which the service does not follow:
the callback would fail and the order stay pending."""
PRICE = Decimal("10.50")
CURRENCY = "CNY"
SERVICE_ERRORS = (RuntimeError, OSError, http.client.HTTPException)
"""What a zentov_pay request raises: the service's refusal, the network, a broken reply."""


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


def _page(title: str, body: str, status: int = 200, refresh: bool = False) -> HTMLResponse:
    meta = '<meta http-equiv="refresh" content="2">' if refresh else ""
    return HTMLResponse(
        f"<!doctype html><meta charset=utf-8>{meta}<title>{html.escape(title)}</title><h1>{html.escape(title)}</h1>{body}",
        status_code=status,
    )


def create_app(settings: Settings) -> FastAPI:
    # Both keys given: Client() without them reads auth_key.py, and imports Django to look for it.
    client = zentov_pay.Client(settings.community_key, settings.sponsor_key)
    orders = Orders(settings.db)
    app = FastAPI()
    app.state.orders = orders

    def base_url(request: Request) -> str:
        return settings.shop_url or str(request.base_url).rstrip("/")

    def open_payment(ref: str, notify_url: str, return_url: str) -> zentov_pay.PaymentResult:
        """Runs in a worker thread and records its own outcome, even when the page stopped waiting for it."""
        try:
            result = client.create_payment(
                float(PRICE), CURRENCY, "artist@example.com", notify_url, pay_mode="direct", return_url=return_url
            )
        except SERVICE_ERRORS as exc:
            orders.not_opened(ref, f"{type(exc).__name__}: {exc}")
            raise
        orders.opened(ref, result.order_id, result.pay_url)
        return result

    @app.get("/", response_class=HTMLResponse)
    def product() -> HTMLResponse:
        return _page("A print", f'<p>{PRICE} {CURRENCY}</p><form method=post action="/buy"><button>Buy</button></form>')

    @app.post("/buy")
    async def buy(request: Request) -> Response:
        order = await anyio.to_thread.run_sync(orders.new, PRICE, CURRENCY)
        here = base_url(request)
        try:
            # The time limit bounds the payer's wait, not the call: at the limit this request
            # stops waiting (abandon_on_cancel), the thread goes on and records what it gets.
            with anyio.fail_after(settings.timeout):
                result = await anyio.to_thread.run_sync(
                    open_payment, order.ref, here + NOTIFY_PATH, f"{here}/orders/{order.ref}", abandon_on_cancel=True
                )
        except TimeoutError:
            return RedirectResponse(f"/orders/{order.ref}", status_code=303)
        except SERVICE_ERRORS as exc:
            log.warning("order %s: create_payment failed: %s: %s", order.ref, type(exc).__name__, exc)
            return _page("The payment service is not available", "<p>Nothing was charged. Please try again.</p>", 502)
        return RedirectResponse(result.pay_url, status_code=303)

    @app.get("/orders/{ref}", response_class=HTMLResponse)
    async def order_page(ref: str) -> HTMLResponse:
        order = await anyio.to_thread.run_sync(orders.get, ref)
        if order is None:
            return _page("No such order", "", 404)
        if order.state == PENDING:  # its callback may be late or lost: ask the service
            try:
                with anyio.fail_after(settings.timeout):
                    answer = await anyio.to_thread.run_sync(client.query_order, order.order_id, abandon_on_cancel=True)
                order = await anyio.to_thread.run_sync(orders.apply_answer, ref, answer)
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
    async def notify(request: Request) -> Response:
        body = await request.body()  # the bytes as they came: never request.json() or a form
        return await anyio.to_thread.run_sync(take_callback, body, request.headers.get(SIGNATURE_HEADER))

    def take_callback(body: bytes, signature: str | None) -> Response:
        try:
            callback = read_callback(client, body, signature)
        except BadCallback as exc:
            log.warning("refused a callback: %s", exc)
            orders.log_callback(body, signature, f"refused: {exc}")
            return PlainTextResponse("bad callback", status_code=400)
        try:
            outcome = orders.apply_callback(callback)
        except Contradiction as exc:  # kept and answered 409: the service tries again, and it shows there
            log.error("%s", exc)
            orders.log_callback(body, signature, f"contradiction: {exc}")
            return PlainTextResponse("contradicts the shop's order", status_code=409)
        orders.log_callback(body, signature, outcome)
        return PlainTextResponse("ok")

    return app


def app_from_env() -> FastAPI:
    """``uvicorn --factory fastapi_shop.app:app_from_env``; settings from the environment."""
    logging.basicConfig(level=logging.INFO)
    return create_app(Settings.from_env())
