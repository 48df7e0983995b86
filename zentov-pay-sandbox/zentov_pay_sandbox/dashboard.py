"""The dashboard: a page for a person to see orders and callback deliveries, move orders on and switch faults.

Its page is ``templates/dashboard.html``; the sandbox's front page leads to it.
Each form posts back here and is answered with a redirect to the page, which
then shows what happened in its status line.
"""

from __future__ import annotations

from urllib.parse import quote, urlencode

from flask import Blueprint, Response, redirect, render_template, request

from .checks import ApiError
from .faults import MAX_DELAY, OPTIONS, Mark, split_marks
from .context import service
from .payer import pay_path
from .signing import SIGNATURE_HEADER
from .states import MOVES, moves
from .views import utc_text

DASHBOARD_PATH = "/_sandbox/dashboard"
MAX_ORDERS = 100

DJANGO_NOTIFY_PATH = "/zentov/notify/"
"""Where the Django app (zentov-pay-django) takes callbacks, under the shop's own address."""

blueprint = Blueprint("dashboard", __name__)


def _actions(order: dict, has_callbacks: bool) -> list[tuple[str, str]]:
    """The buttons of an order: the moves the service allows from where it stands."""
    verbs = moves(order) + (["resend"] if has_callbacks else [])
    return [(verb, MOVES[verb].button) for verb in verbs]


def _delivery_rows(delivery: dict) -> list[dict]:
    rows = []
    for a in delivery["attempts"]:
        if a["http_status"] is not None:
            answer = f"HTTP {a['http_status']}"
            if a["response"].strip():
                answer += ": " + a["response"].strip()[:120]
        else:
            answer = a["error"]
        rows.append({"number": a["number"], "time": utc_text(a["at"]), "answer": f"{answer} ({a['duration_ms']} ms)"})
    if delivery["state"] == "pending":
        rows.append({"number": "next", "time": utc_text(delivery["next_attempt_at"]), "answer": "not sent yet"})
    return rows


def _back(message: str, kind: str = "ok", anchor: str = "") -> Response:
    query = urlencode({"message": message, "kind": kind})
    fragment = f"#{quote(anchor, safe='')}" if anchor else ""  # an order id from the URL may hold anything
    return redirect(f"{DASHBOARD_PATH}?{query}{fragment}", code=303)


@blueprint.get("/")
def front():
    return redirect(DASHBOARD_PATH, code=303)


@blueprint.get(DASHBOARD_PATH)
def dashboard():
    everything = service().orders()
    latest = list(reversed(everything))[:MAX_ORDERS]
    deliveries: dict[str, list[dict]] = {}
    for d in service().outbox.deliveries():
        d["rows"] = _delivery_rows(d)
        marks = split_marks(d["fault"])
        d["fault_text"] = ", ".join(m.description for m in marks)
        d["wrong_first"] = Mark.BAD_SIGNATURE in marks
        deliveries.setdefault(d["order_id"], []).append(d)
    for order in latest:
        order["deliveries"] = deliveries.get(order["order_id"], [])
        order["actions"] = _actions(order, bool(order["deliveries"]))
    html = render_template(
        "dashboard.html",
        path=DASHBOARD_PATH,
        message=request.args.get("message", "")[:500],
        kind=request.args.get("kind", "ok"),
        communities=service().communities_faults(),
        orders=latest,
        total=len(everything),
        hidden=len(everything) > len(latest),
        when=utc_text,
        pay_path=pay_path,
        signature_header=SIGNATURE_HEADER,
        options=OPTIONS,
        max_delay=f"{MAX_DELAY:g}",
        base_url=request.host_url.rstrip("/"),
        community_key=service().demo_community()[0],
        django_notify=DJANGO_NOTIFY_PATH,
    )
    return Response(html, mimetype="text/html")


@blueprint.post(f"{DASHBOARD_PATH}/orders/<order_id>")
def dashboard_order_action(order_id: str):
    verb = request.form.get("verb", "")
    try:
        order = service().apply(order_id, verb)
    except ApiError as exc:
        return _back(exc.detail, "error", order_id)
    if verb == "resend":
        return _back(f"{order_id}: last callback queued again", anchor=order_id)
    return _back(f"{order_id}: {order['state']}", anchor=order_id)


@blueprint.post(f"{DASHBOARD_PATH}/faults")
def dashboard_faults():
    community_key = request.form.get("community_key") or None
    try:
        if request.form.get("do") == "reset":
            view = service().set_faults(community_key, None)
        else:
            changes: dict = {o.name: request.form.get(o.name) == "on" for o in OPTIONS if not o.seconds}
            for o in OPTIONS:
                if o.seconds and request.form.get(o.name, "").strip():
                    try:
                        changes[o.name] = float(request.form[o.name])
                    except ValueError:
                        raise ApiError(400, f"{o.name} must be a number of seconds") from None
            view = service().set_faults(community_key, changes)
    except ApiError as exc:
        return _back(exc.detail, "error", "faults")
    summary = "; ".join(view["active"]) or "no faults"
    return _back(f"faults of {view['name']}: {summary}", anchor="faults")
