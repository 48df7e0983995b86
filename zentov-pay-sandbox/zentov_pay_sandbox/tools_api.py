"""The /_sandbox/ tools: JSON endpoints for scripts, tests and the command line tools (see tools.py)."""

from __future__ import annotations

from flask import Blueprint, request

from .checks import ApiError, check_json_depth, text
from .context import context, service
from .replies import json_response

TOOLS_PREFIX = "/_sandbox"

blueprint = Blueprint("tools_api", __name__, url_prefix=TOOLS_PREFIX)


def json_body() -> object:
    """The request's JSON body (None when there is none or it is no JSON).

    Its nesting is counted before it is parsed: the parser's recursion could
    overflow a server thread's stack.
    """
    if not request.is_json:
        return None
    check_json_depth(request.get_data(cache=True))
    return request.get_json(silent=True)


def _string_member(payload: dict, name: str) -> str | None:
    """A member of a JSON object that must be a string when it is there (None when absent or null)."""
    return text(payload.get(name), name)


@blueprint.get("/ping")
def ping():
    return json_response({"data": {"instance": context().instance_id, "db": service().store.path}})


@blueprint.get("/community")
def community():
    community_key, sponsor_key = service().demo_community()
    return json_response({"data": {"community_key": community_key, "sponsor_key": sponsor_key}})


@blueprint.post("/communities")
def add_community():
    payload = json_body()
    if payload is None:
        name = request.form.get("name")
    elif isinstance(payload, dict):
        name = _string_member(payload, "name")
    else:
        raise ApiError(400, 'send a JSON object such as {"name": "shop"}, or nothing')
    community_key, sponsor_key = service().add_community(name or "community")
    return json_response({"data": {"community_key": community_key, "sponsor_key": sponsor_key}})


@blueprint.get("/orders")
def list_orders():
    return json_response({"data": service().orders()})


@blueprint.get("/orders/<order_id>")
def show_order(order_id: str):
    return json_response({"data": service().order(order_id)})


@blueprint.post("/orders/<order_id>/<verb>")
def order_verb(order_id: str, verb: str):
    payload = json_body()
    reason = payload.get("reason") if isinstance(payload, dict) else None
    return json_response({"data": service().apply(order_id, verb, reason=reason)})


@blueprint.get("/deliveries")
def list_deliveries():
    return json_response({"data": service().outbox.deliveries(request.args.get("order_id"))})


@blueprint.get("/faults")
def show_faults():
    return json_response({"data": service().faults(request.args.get("community_key"))})


@blueprint.post("/faults")
def change_faults():
    payload = json_body()
    if not isinstance(payload, dict):
        raise ApiError(400, 'send a JSON object such as {"api_error": true, "community_key": "ck_..."}')
    community_key = _string_member(payload, "community_key")
    payload.pop("community_key", None)
    return json_response({"data": service().set_faults(community_key, payload)})


@blueprint.delete("/faults")
def reset_faults():
    return json_response({"data": service().set_faults(request.args.get("community_key"), None)})
