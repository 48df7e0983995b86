"""The client API: creating a payment and asking an order's status, as the client module calls them."""

from __future__ import annotations

from flask import Blueprint, Response, request

from .checks import parse_fields
from .context import context, service
from .payer import pay_path
from .replies import json_error, json_response

CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"

blueprint = Blueprint("client_api", __name__)


def _injected_fault(fields: dict) -> Response | None:
    """The answer a fault of the calling community puts in place of the real one (None: answer for real).

    An injected delay ends early when the sandbox stops; the request is then
    answered 503 without touching the database, which is about to close.
    """
    ctx = context()
    if ctx.stopping.is_set():
        return json_error(503, "the sandbox is stopping")
    faults = ctx.service.faults_for_key(fields.get("community_key"))
    if faults.api_delay and ctx.service.clock.sleep(faults.api_delay, ctx.stopping):
        return json_error(503, "the sandbox is stopping")
    if faults.api_error:
        return json_error(500, "internal error injected by the sandbox (fault api_error; see /_sandbox/dashboard)")
    return None


@blueprint.post(CREATE_PATH, strict_slashes=False)
def create_payment():
    fields = parse_fields(request.get_data(cache=False), "form body")
    if (fault := _injected_fault(fields)) is not None:
        return fault
    order_id = service().create_payment(fields)
    pay_url = request.host_url.rstrip("/") + pay_path(order_id)
    return json_response({"data": {"order_id": order_id, "pay_url": pay_url}})


@blueprint.get(QUERY_PATH, strict_slashes=False)
def order_status():
    fields = parse_fields(request.query_string, "query string")
    if (fault := _injected_fault(fields)) is not None:
        return fault
    return json_response({"data": service().query_order(fields)})
