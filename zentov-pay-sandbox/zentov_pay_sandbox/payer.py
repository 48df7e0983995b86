"""The payer's pages: an order's payment page, and its Pay, Fail and Cancel buttons."""

from __future__ import annotations

from flask import Blueprint, Response, redirect, render_template, request

from .checks import ApiError, web_url_error
from .context import service
from .replies import page_error
from .states import PAY_PENDING
from .views import iso_time

PAY_PREFIX = "/pay/"
"""Every payment page's path starts with this, the order id follows."""

RESULT_TITLES = {
    "pending": "Pay {amount} {currency}",
    "paid": "Payment complete",
    "failed": "Payment failed",
    "closed": "Payment cancelled",
    "closed (expired)": "This order has expired",
    "settled": "Payment complete",
    "refunded": "Payment refunded",
}

blueprint = Blueprint("payer", __name__)


def pay_path(order_id: str) -> str:
    """The path of an order's payment page."""
    return PAY_PREFIX + order_id


def _render(order: dict, status: int = 200, message: str = "") -> Response:
    html = render_template(
        "pay.html",
        title=RESULT_TITLES.get(order["state"], order["state"]).format(**order),
        order=order,
        message=message,
        action=pay_path(order["order_id"]),
        pending=PAY_PENDING,
        expires=iso_time(order["expires_at"]) if order["pay_status"] == PAY_PENDING else None,
    )
    return Response(html, status=status, mimetype="text/html")


@blueprint.get(f"{PAY_PREFIX}<order_id>")
def pay_page(order_id: str):
    return _render(service().order(order_id))


@blueprint.post(f"{PAY_PREFIX}<order_id>")
def pay_choice(order_id: str):
    action = request.form.get("action", "")
    if action not in ("pay", "fail", "cancel"):
        return page_error(400, f"unknown action '{action[:40]}'; expected pay, fail or cancel")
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
