"""The dashboard: orders with every callback attempt, the order actions and the fault switches, as plain HTML forms."""

from __future__ import annotations

import re
import urllib.parse
from datetime import datetime, timezone
from html.parser import HTMLParser

import pytest
from sandbox_wire import wait_for_attempts, Receiver, http
from sandbox_wire import sign

from zentov_pay_sandbox import Faults

PATH = "/_sandbox/dashboard"


class Page(HTMLParser):
    """What a person sees: the status line, and per order its heading, buttons and delivery rows."""

    def __init__(self, html: str) -> None:
        super().__init__()
        self.status = ""
        self.articles: dict[str, dict] = {}
        self.checked: set[tuple[str, str]] = set()  # (community_key, checkbox name)
        self._article = None
        self._community = None
        self._text: list[str] | None = None
        self._row: list[str] | None = None
        self._into = ""
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "article":
            self._article = self.articles.setdefault(a["id"], {"heading": "", "buttons": [], "rows": []})
        elif tag == "input" and a.get("name") == "community_key":
            self._community = a["value"]
        elif tag == "input" and a.get("type") == "checkbox" and "checked" in a:
            self.checked.add((self._community, a["name"]))
        elif tag == "button" and self._article is not None:
            self._article["buttons"].append(a["value"])
        elif tag == "tr" and self._article is not None:
            self._row = []
        elif tag in ("h3", "td", "p") and (tag != "p" or a.get("role") == "status"):
            self._text, self._into = [], tag

    def handle_data(self, data):
        if self._text is not None:
            self._text.append(data)

    def handle_endtag(self, tag):
        if tag == self._into and self._text is not None:
            text = " ".join("".join(self._text).split())
            if tag == "h3":
                self._article["heading"] = text
            elif tag == "td":
                self._row.append(text)
            else:
                self.status = text
            self._text, self._into = None, ""
        elif tag == "tr" and self._row:
            self._article["rows"].append(self._row)
            self._row = None
        elif tag == "article":
            self._article = None


def dashboard(sb, query: str = "") -> Page:
    status, _, body = http("GET", sb.base_url + PATH + query)
    assert status == 200
    return Page(body.decode("utf-8"))


def post_form(sb, path: str, fields: dict, headers: dict | None = None):
    """POSTs a form as the browser would; follows the 303 back to the dashboard."""
    data = urllib.parse.urlencode(fields).encode()
    status, head, body = http(
        "POST", sb.base_url + path, data, {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})}
    )
    if status != 303:
        return status, body.decode("utf-8", "replace")
    location = head["Location"]
    assert location.startswith(PATH + "?"), location
    return status, dashboard(sb, location[len(PATH):].split("#")[0])


def utc(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def test_each_attempt_is_listed_after_a_receiver_failed_once(sandbox, wire):
    receiver = Receiver(statuses=[503])
    try:
        order_id = wire.create_ok(user_notify_url=receiver.url)
        sandbox.pay(order_id)
        (delivery,) = sandbox.wait_for_deliveries(order_id)
    finally:
        receiver.close()

    article = dashboard(sandbox).articles[order_id]
    assert article["heading"] == f"{order_id}: paid"
    rows = article["rows"]
    number = f"#{delivery['id']}"
    assert [r[:4] for r in rows] == [[number, "paid", "delivered", "1"], [number, "paid", "delivered", "2"]]
    assert [r[4] for r in rows] == [utc(a["at"]) for a in delivery["attempts"]]
    assert re.fullmatch(r"HTTP 503: ok \(\d+ ms\)", rows[0][5]) and re.fullmatch(r"HTTP 200: ok \(\d+ ms\)", rows[1][5])
    assert article["buttons"] == ["settle", "refund", "resend"]


def test_a_refused_connection_and_the_coming_attempt_are_shown(sandbox, wire):
    order_id = wire.create_ok(user_notify_url="http://127.0.0.1:9/notify")  # the discard port: nothing listens
    sandbox.pay(order_id)
    wait_for_attempts(sandbox, order_id, 1)
    rows = dashboard(sandbox).articles[order_id]["rows"]
    assert "ConnectionRefusedError" in rows[0][5]
    assert (rows[-1][3], rows[-1][5]) == ("next", "not sent yet")


ACTIONS = [
    # (moves made before, the button, state after, message)
    ((), "pay", "paid", "{id}: paid"),
    ((), "expire", "closed (expired)", "{id}: closed (expired)"),
    (("pay",), "settle", "settled", "{id}: settled"),
    (("pay", "settle"), "refund", "refunded", "{id}: refunded"),
    (("pay",), "resend", "paid", "{id}: last callback queued again"),
    ((), "settle", "pending", "cannot settle order {id}: it is pending; only a paid order can be settled"),
    (("pay",), "undo", "paid", "unknown action 'undo'; expected one of pay, fail, cancel, expire, settle, refund, resend"),
]


@pytest.mark.parametrize(
    "before, verb, state, message", ACTIONS, ids=[f"{a[1]}-after-{'-'.join(a[0]) or 'nothing'}" for a in ACTIONS]
)
def test_order_actions(sandbox, wire, before, verb, state, message):
    order_id = wire.create_ok()
    for move in before:
        sandbox.service.apply(order_id, move)
    deliveries = len(sandbox.deliveries(order_id))

    status, page = post_form(sandbox, f"{PATH}/orders/{order_id}", {"verb": verb})
    assert status == 303
    assert page.status == message.format(id=order_id)
    assert sandbox.order(order_id)["state"] == state
    assert page.articles[order_id]["heading"] == f"{order_id}: {state}"
    changed = state != "pending" and verb != "undo"
    assert len(sandbox.deliveries(order_id)) == deliveries + changed


class ErrorPage(HTMLParser):
    """The texts of an error page's <title>, <h1> and <p>."""

    def __init__(self, html: str) -> None:
        super().__init__()
        self.texts: dict[str, str] = {}
        self._into = ""
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        self._into = tag

    def handle_data(self, data):
        if self._into in ("title", "h1", "p"):
            self.texts[self._into] = self.texts.get(self._into, "") + data

    def handle_endtag(self, tag):
        self._into = ""


def assert_error_page(status: int, headers, body: bytes, expected_status: int, detail: str) -> None:
    assert status == expected_status, body[:300]
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert ErrorPage(body.decode("utf-8")).texts == {"title": detail, "h1": detail, "p": f"HTTP {expected_status}"}


def test_cross_site_form_posts_are_refused(sandbox, wire):
    order_id = wire.create_ok()
    for headers in ({"Origin": "http://shop.example"}, {"Sec-Fetch-Site": "cross-site"}, {"Origin": "null"}):
        status, head, body = http(
            "POST", f"{sandbox.base_url}{PATH}/orders/{order_id}", b"verb=pay",
            {"Content-Type": "application/x-www-form-urlencoded", **headers},
        )
        assert_error_page(status, head, body, 403, "Cross-site form posts are refused")
    status, _ = post_form(sandbox, f"{PATH}/orders/{order_id}", {"verb": "pay"}, {"Origin": sandbox.base_url})
    assert status == 303 and sandbox.order(order_id)["state"] == "paid"


# (method, path, request headers, status, what the page says): a person's browser gets a page, never JSON
PAGE_ERRORS = [
    ("GET", f"{PATH}/faults", {}, 405, f"Method GET not allowed on {PATH}/faults"),
    ("DELETE", PATH, {}, 405, f"Method DELETE not allowed on {PATH}"),
    ("GET", f"{PATH}/nope", {}, 404, f"No such endpoint: GET {PATH}/nope"),
    ("GET", f"{PATH}/orders/x", {}, 405, f"Method GET not allowed on {PATH}/orders/x"),
    ("PUT", "/pay/x", {}, 405, "Method PUT not allowed on /pay/x"),
    ("GET", PATH, {"Host": "evil.example"}, 400, "Host 'evil.example' is not a name this sandbox answers to"
     " (127.0.0.1, localhost, [::1], port {port}); start it with --allow-host NAME (Sandbox(allowed_hosts=[...])) to add one"),
]


@pytest.mark.parametrize("method, path, headers, status, detail", PAGE_ERRORS, ids=[f"{e[0]} {e[1]} {e[3]}" for e in PAGE_ERRORS])
def test_errors_on_the_pages_answer_a_page(sandbox, method, path, headers, status, detail):
    got, head, body = http(method, sandbox.base_url + path, None, headers)
    assert_error_page(got, head, body, status, detail.format(port=sandbox.port))


def test_fault_switches(sandbox):
    key = sandbox.community_key
    form = {"community_key": key, "do": "save", "api_error": "on", "api_delay": "0.5", "bad_signature": "on", "late_hold": "30"}
    status, page = post_form(sandbox, f"{PATH}/faults", form)
    assert status == 303
    assert sandbox.faults() == Faults(api_error=True, api_delay=0.5, bad_signature=True)
    assert page.status == (
        "faults of demo: client API answers HTTP 500; client API answers after 0.5 s;"
        " first attempt of each callback badly signed"
    )
    assert {name for k, name in page.checked if k == key} == {"api_error", "bad_signature"}

    status, page = post_form(sandbox, f"{PATH}/faults", {"community_key": key, "api_delay": "soon"})
    assert page.status == "api_delay must be a number of seconds"
    assert sandbox.faults().api_delay == 0.5

    status, page = post_form(sandbox, f"{PATH}/faults", {"community_key": key, "do": "reset"})
    assert sandbox.faults() == Faults() and page.status == "faults of demo: no faults"


class Elements(HTMLParser):
    """Every element the browser would build, and the text of each <pre> and <code>."""

    def __init__(self, html: str) -> None:
        super().__init__()
        self.tags: list[str] = []
        self.texts: dict[str, list[str]] = {"pre": [], "code": [], "td": []}
        self._open: list[str] = []
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag in self.texts:
            self._open.append(tag)
            self.texts[tag].append("")

    def handle_data(self, data):
        for tag in self._open:
            self.texts[tag][-1] += data

    def handle_endtag(self, tag):
        if self._open and self._open[-1] == tag:
            self._open.pop()


def test_each_callback_shows_its_exact_body_and_signature_escaped(sandbox, wire):
    receiver = Receiver(statuses=[400])
    receiver.answer = b"<img src=x onerror=alert(1)> bad signature"
    try:
        sandbox.set_faults(bad_signature=True)
        order_id = wire.create_ok(user_notify_url=receiver.url)
        sandbox.fail(order_id, reason="</pre><script>alert('reason')</script> & more")
        sandbox.wait_for_deliveries(order_id)
        first, second = receiver.calls
    finally:
        receiver.close()

    status, _, html = http("GET", sandbox.base_url + PATH)
    assert status == 200
    page = Elements(html.decode("utf-8"))
    assert "script" not in page.tags and "img" not in page.tags
    body = first["body"].decode("utf-8")
    assert "</pre><script>" in body  # the reason went into the callback as it was given
    assert page.texts["pre"] == [body]
    assert second["headers"]["X-Zentov-Signature"] in page.texts["code"]
    assert sign(first["body"], sandbox.sponsor_key) in page.texts["code"]
    assert "(the first attempt carried a wrong one, on purpose)" in html.decode("utf-8")
    answers = [t for t in page.texts["td"] if t.startswith("HTTP ")]
    assert answers[0].startswith("HTTP 400: <img src=x onerror=alert(1)> bad signature (")


def test_the_front_page_is_the_dashboard_and_an_empty_one_says_how_to_connect_an_app(sandbox, wire):
    status, headers, _ = http("GET", sandbox.base_url + "/")
    assert (status, headers["Location"]) == (303, PATH)

    _, _, body = http("GET", sandbox.base_url + PATH)
    text = " ".join(re.sub(r"<[^>]+>", " ", body.decode("utf-8")).split())
    for step in (
        f"export ZENTOV_PAY_BASE_URL={sandbox.base_url}",
        f"community_key {sandbox.community_key}",
        "zentov-sandbox keys --write-auth-key DIR",
        "http://127.0.0.1:8000/zentov/notify/",
    ):
        assert step in text, step
    assert sandbox.sponsor_key not in text  # printed by the tools, never put on a page

    wire.create_ok()
    _, _, body = http("GET", sandbox.base_url + PATH)
    assert b"ZENTOV_PAY_BASE_URL" not in body  # once an app is connected, the orders take the room
