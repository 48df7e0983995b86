"""The dashboard: a page for a person to see orders and callback deliveries, move orders on and switch faults."""

from __future__ import annotations

from urllib.parse import quote, urlencode

from flask import Flask, Response, redirect, render_template_string, request

from .checks import ApiError
from .faults import MAX_DELAY, OPTIONS, Mark, split_marks
from .context import service
from .signing import SIGNATURE_HEADER
from .states import MOVES, moves
from .views import utc_text

DASHBOARD_PATH = "/_sandbox/dashboard"
MAX_ORDERS = 100

DJANGO_NOTIFY_PATH = "/zentov/notify/"
"""Where the Django app (zentov-pay-django) takes callbacks, under the shop's own address."""

TEMPLATE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Dashboard · Zentov Pay sandbox</title>
<style>
  :root { color-scheme: light dark; --accent: #0b5cad; }
  body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; padding: 1.5rem 1rem; }
  main { max-width: 70rem; margin: 0 auto; }
  h1 { font-size: 1.5rem; margin: 0 0 .3rem; }
  h2 { font-size: 1.2rem; margin: 2rem 0 .6rem; }
  h3 { font-size: 1.05rem; margin: 0 0 .4rem; overflow-wrap: anywhere; }
  .note { font-size: .9rem; }
  .status { border: 2px solid var(--accent); border-radius: .4rem; padding: .4rem .8rem; }
  .status.error { border-color: #b00020; }
  article { border: 1px solid #8888; border-radius: .4rem; padding: .8rem 1rem; margin: 0 0 1rem; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: .1rem 1rem; margin: 0 0 .6rem; }
  dt { font-weight: 600; }
  dd { margin: 0; overflow-wrap: anywhere; }
  table { border-collapse: collapse; width: 100%; font-size: .9rem; }
  caption { text-align: left; font-weight: 600; padding: .3rem 0; }
  th, td { border: 1px solid #8886; padding: .2rem .45rem; text-align: left; vertical-align: top; }
  td.answer { overflow-wrap: anywhere; }
  details.callback { margin: .4rem 0 0; }
  details.callback dl { margin: .3rem 0 0; }
  pre { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; }
  fieldset { border: 1px solid #8888; border-radius: .4rem; margin: 0 0 .8rem; }
  fieldset label { display: block; margin: .15rem 0; }
  input[type=number] { width: 6rem; }
  .actions { display: flex; gap: .5rem; flex-wrap: wrap; margin: 0 0 .6rem; }
  button { font: inherit; padding: .3rem .9rem; border-radius: .35rem; border: 2px solid var(--accent);
           background: transparent; color: inherit; cursor: pointer; }
  button:focus-visible, a:focus-visible, input:focus-visible { outline: 3px solid #f5a623; outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>Zentov Pay sandbox</h1>
<p class="note">A local stand-in of the payment service: no real money moves.
<a href="{{ path }}">Refresh</a></p>
{% if message %}<p role="status" class="status{% if kind == 'error' %} error{% endif %}">{{ message }}</p>{% endif %}

<h2 id="faults">Faults</h2>
<p class="note">Make the service misbehave on purpose, per community. Unchanged communities use the faults this
run was started with.</p>
{% for c in communities %}
<form method="post" action="{{ path }}/faults">
<fieldset>
  <legend>{{ c.name }} <code>{{ c.community_key }}</code>:
    {% if c.active %}{{ c.active | join("; ") }}{% else %}no faults{% endif %}
    ({{ "own setting" if c.own else "the run's setting" }})</legend>
  <input type="hidden" name="community_key" value="{{ c.community_key }}">
  {% for o in options %}{% if o.seconds %}
  <label>{{ o.help[:1] | upper }}{{ o.help[1:] }}:
    <input type="number" name="{{ o.name }}" min="0" max="{{ max_delay }}" step="0.1"
      value="{{ '%g' % c.faults[o.name] }}"></label>
  {% else %}
  <label><input type="checkbox" name="{{ o.name }}" value="on"{% if c.faults[o.name] %} checked{% endif %}>
    {{ o.help[:1] | upper }}{{ o.help[1:] }}</label>
  {% endif %}{% endfor %}
  <div class="actions">
    <button type="submit" name="do" value="save">Save faults</button>
    <button type="submit" name="do" value="reset">Use the run's faults</button>
  </div>
</fieldset>
</form>
{% endfor %}

{% if not orders %}
<h2 id="connect">Connect an app</h2>
<ol>
  <li>Point the client at this stand-in: <code>export ZENTOV_PAY_BASE_URL={{ base_url }}</code></li>
  <li>Use the demo community's keys: community_key <code>{{ community_key }}</code>; print both keys with
    <code>zentov-sandbox keys</code>, or write them to <code>DIR/auth_key.py</code> with
    <code>zentov-sandbox keys --write-auth-key DIR</code> (or <code>serve --write-auth-key DIR</code>).</li>
  <li>Give each payment a notify URL the stand-in can reach, such as the Django app's
    <code>http://127.0.0.1:8000{{ django_notify }}</code> (<code>NOTIFY_URL</code> in <code>ZENTOV_PAY</code>).</li>
  <li>Create a payment: it shows here, with its payment page and every callback.</li>
</ol>
{% endif %}
<h2 id="orders">Orders</h2>
{% if not orders %}<p>No orders yet.</p>{% endif %}
{% if hidden %}<p class="note">Showing the latest {{ orders | length }} of {{ total }} orders.</p>{% endif %}
{% for o in orders %}
<article id="{{ o.order_id }}" aria-labelledby="h-{{ o.order_id }}">
  <h3 id="h-{{ o.order_id }}">{{ o.order_id }}: {{ o.state }}</h3>
  <dl>
    <dt>Amount</dt><dd>{{ o.amount }} {{ o.currency }} ({{ o.pay_mode }})</dd>
    {% if o.settle_status %}<dt>Settle amount</dt><dd>{{ o.settle_amount }}</dd>{% endif %}
    {% if o.fail_reason %}<dt>Reason</dt><dd>{{ o.fail_reason }}</dd>{% endif %}
    <dt>Created (UTC)</dt><dd>{{ when(o.created_at) }}</dd>
    <dt>Notify URL</dt><dd>{{ o.notify_url }}</dd>
    <dt>Payment page</dt><dd><a href="/pay/{{ o.order_id }}">/pay/{{ o.order_id }}</a></dd>
  </dl>
  {% if o.actions %}
  <form method="post" action="{{ path }}/orders/{{ o.order_id }}" class="actions"
        aria-label="Actions on {{ o.order_id }}">
    {% for verb, label in o.actions %}<button type="submit" name="verb" value="{{ verb }}">{{ label }}</button>{% endfor %}
  </form>
  {% endif %}
  {% if o.deliveries %}
  <table>
    <caption>Callback deliveries of {{ o.order_id }}</caption>
    <thead><tr><th scope="col">Delivery</th><th scope="col">Event</th><th scope="col">Delivery state</th>
      <th scope="col">Attempt</th><th scope="col">Time (UTC)</th><th scope="col">Answer or error</th>
      <th scope="col">Fault</th></tr></thead>
    <tbody>
    {% for d in o.deliveries %}
      {% for a in d.rows %}
      <tr>
        <td>#{{ d.id }}</td><td>{{ d.event }}</td><td>{{ d.state }}</td>
        <td>{{ a.number }}</td><td>{{ a.time }}</td><td class="answer">{{ a.answer }}</td>
        <td>{% if loop.first %}{{ d.fault_text }}{% endif %}</td>
      </tr>
      {% endfor %}
    {% endfor %}
    </tbody>
  </table>
  {% for d in o.deliveries %}
  <details class="callback" id="callback-{{ d.id }}">
    <summary>Callback #{{ d.id }} ({{ d.event }}): body and signature</summary>
    <dl>
      <dt>Body</dt><dd><pre>{{ d.body }}</pre></dd>
      <dt>{{ signature_header }}</dt><dd><code>{{ d.signature }}</code>{% if d.wrong_first %}
        (the first attempt carried a wrong one, on purpose){% endif %}</dd>
    </dl>
  </details>
  {% endfor %}
  {% else %}<p>No callbacks yet.</p>{% endif %}
</article>
{% endfor %}
</main>
</body>
</html>
"""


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


def register_dashboard(app: Flask) -> None:
    def back(message: str, kind: str = "ok", anchor: str = "") -> Response:
        query = urlencode({"message": message, "kind": kind})
        fragment = f"#{quote(anchor, safe='')}" if anchor else ""  # an order id from the URL may hold anything
        return redirect(f"{DASHBOARD_PATH}?{query}{fragment}", code=303)

    @app.get(DASHBOARD_PATH)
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
        html = render_template_string(
            TEMPLATE,
            path=DASHBOARD_PATH,
            message=request.args.get("message", "")[:500],
            kind=request.args.get("kind", "ok"),
            communities=service().communities_faults(),
            orders=latest,
            total=len(everything),
            hidden=len(everything) > len(latest),
            when=utc_text,
            signature_header=SIGNATURE_HEADER,
            options=OPTIONS,
            max_delay=f"{MAX_DELAY:g}",
            base_url=request.host_url.rstrip("/"),
            community_key=service().demo_community()[0],
            django_notify=DJANGO_NOTIFY_PATH,
        )
        return Response(html, mimetype="text/html")

    @app.post(f"{DASHBOARD_PATH}/orders/<order_id>")
    def dashboard_order_action(order_id: str):
        verb = request.form.get("verb", "")
        try:
            order = service().apply(order_id, verb)
        except ApiError as exc:
            return back(exc.detail, "error", order_id)
        if verb == "resend":
            return back(f"{order_id}: last callback queued again", anchor=order_id)
        return back(f"{order_id}: {order['state']}", anchor=order_id)

    @app.post(f"{DASHBOARD_PATH}/faults")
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
            return back(exc.detail, "error", "faults")
        summary = "; ".join(view["active"]) or "no faults"
        return back(f"faults of {view['name']}: {summary}", anchor="faults")
