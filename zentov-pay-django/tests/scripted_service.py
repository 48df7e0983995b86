"""A scripted payment service on 127.0.0.1, and hypothesis strategies for what a broken service or sender says.

``ScriptedHTTPService`` is http.server in a thread that answers every request
with the raw bytes it was last given (status line and headers included), then
closes the connection: so an answer can be cut short, lie about its length or
not be HTTP at all. The strategies build JSON texts member by member as bytes,
so one member can carry what no JSON library writes: a lone surrogate (as a
``\\ud800`` escape or as raw bytes), a NUL, a number of 5000 digits, nesting
thousands deep, bytes that are not UTF-8.
"""

from __future__ import annotations

import http.server
import json
import re
import threading
from decimal import Decimal, InvalidOperation
from typing import NamedTuple

from hypothesis import strategies as st

from zentov_pay_django import states


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self) -> None:
        length = self.headers.get("Content-Length", "0")
        if length.isdigit() and int(length):
            self.rfile.read(int(length))
        self.server.requests.append((self.command, self.path))  # type: ignore[attr-defined]
        self.close_connection = True
        try:
            self.wfile.write(self.server.reply)  # type: ignore[attr-defined]
            self.wfile.flush()
        except OSError:
            pass

    do_GET = do_POST = _answer

    def log_message(self, format: str, *args: object) -> None:
        pass


class ScriptedHTTPService:
    def __init__(self) -> None:
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.reply = b""  # type: ignore[attr-defined]
        self.server.requests = []  # type: ignore[attr-defined]
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self) -> list[tuple[str, str]]:
        return self.server.requests  # type: ignore[attr-defined]

    def answer(self, reply: Reply) -> None:
        self.server.reply = reply.raw  # type: ignore[attr-defined]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=30)


# --- JSON texts, member by member, as bytes ---

def _string(value: str, raw: bool) -> bytes:
    """A JSON string: escaped (a lone surrogate becomes \\ud800) or raw (it becomes the bytes ED A0 80)."""
    if raw:
        return json.dumps(value, ensure_ascii=False).encode("utf-8", "surrogatepass")
    return json.dumps(value).encode("ascii")


def strings(values: list[str]) -> st.SearchStrategy[bytes]:
    """JSON strings of the given values, escaped or raw."""
    return st.builds(_string, st.sampled_from(values), st.booleans())


NASTY_TEXT = st.text(alphabet=st.one_of(st.characters(), st.characters(categories=["Cs"]),
                                        st.sampled_from("\x00\ud800\udfff\ufeff\u2028\"\\/")), max_size=40)
DEEP = [b"[" * 513 + b"]" * 513, b"[" * 3000 + b"]" * 3000, b"[" * 3000, b'{"a":' * 3000 + b"1" + b"}" * 3000,
        b'[{"a":' * 1500 + b"[]" + b"}]" * 1500, b"[" * 100_000]


class Shown(bytes):
    """Bytes that a failing example shows by their ends and length, not by the thousand brackets between."""

    def __repr__(self) -> str:
        if len(self) <= 80:
            return bytes.__repr__(self)
        return f"{bytes(self[:24])!r} + ... + {bytes(self[-8:])!r} ({len(self)} bytes)"


def fixed(values: list[bytes]) -> st.SearchStrategy[bytes]:
    """One of ``values``, each shown short (see ``Shown``)."""
    return st.sampled_from([Shown(value) for value in values])


HUGE_NUMBERS = [b"1e999999", b"-1e999999", b"1" + b"0" * 5000, b"9" * 5000, b"0." + b"0" * 5000 + b"1",
                b"1e-999999", b"-0", b"1.7976931348623157e309", b"NaN", b"Infinity", b"-Infinity"]


def _scalars() -> st.SearchStrategy[bytes]:
    return st.one_of(
        st.just(b"null"), st.just(b"true"), st.just(b"false"), st.just(b"{}"), st.just(b"[]"),
        st.integers().map(lambda n: str(n).encode()),
        st.floats(allow_nan=False, allow_infinity=False).map(lambda f: json.dumps(f).encode()),
        st.builds(_string, NASTY_TEXT, st.booleans()),
        fixed(HUGE_NUMBERS), fixed(DEEP),
        st.sampled_from([b'"\\ud800"', b'"\\udc00\\ud800"', b'"a\\u0000b"', b'"\xed\xa0\x80"', b'"\xff\xfe"',
                         b'"\xc0\x80"']),
    )


def json_values() -> st.SearchStrategy[bytes]:
    """Any JSON value, or something that only looks like one, as bytes."""
    return st.recursive(
        _scalars(),
        lambda inner: st.one_of(
            st.lists(inner, max_size=4).map(lambda items: b"[" + b",".join(items) + b"]"),
            st.lists(st.tuples(st.builds(_string, NASTY_TEXT, st.booleans()), inner), max_size=4).map(
                lambda pairs: b"{" + b",".join(k + b":" + v for k, v in pairs) + b"}")),
        max_leaves=8,
    )


def weighted(*choices: st.SearchStrategy) -> st.SearchStrategy:
    """One of ``choices``, each as often as it is listed (st.one_of would count a repeated one once)."""
    return st.sampled_from(choices).flatmap(lambda strategy: strategy)


def member(values: list[str]) -> st.SearchStrategy[bytes | None]:
    """Another value of a member: one of ``values`` as a JSON string (mostly), any JSON value, or left out (None)."""
    listed = strings(values)
    return weighted(listed, listed, listed, json_values(), st.none())


@st.composite
def json_object(draw, base: st.SearchStrategy[dict[str, bytes]],
                changes: dict[str, st.SearchStrategy[bytes | None]]) -> bytes:
    """A JSON object of the members ``base`` draws, a few of them changed by ``changes`` (None leaves one out),
    maybe with extra members and a repeated one. The first two names of ``changes`` (the ones that decide
    whose money it is) are each changed one time in three; the others a few at a time."""
    members = dict(draw(base))
    names = list(changes)
    chosen = [name for name in names[:2] if draw(st.integers(min_value=0, max_value=2)) == 2]
    others = draw(st.lists(st.sampled_from(names[2:]), max_size=3, unique=True)) if names[2:] else []
    for name in chosen + others:
        value = draw(changes[name])
        if value is None:
            members.pop(name, None)
        else:
            members[name] = value
    pairs = [(name.encode(), value) for name, value in members.items()]
    if draw(st.integers(min_value=0, max_value=3)) == 3:
        pairs += draw(st.lists(st.tuples(st.sampled_from([b"extra", b"data", b"\\u0000", b"order_id\\u0000"]),
                                         json_values()), min_size=1, max_size=2))
    if pairs and draw(st.integers(min_value=0, max_value=3)) == 3:  # a member twice: the last one is read
        name, _ = draw(st.sampled_from(pairs))
        pairs.append((name, draw(json_values())))
    return b"{" + b",".join(b'"' + name + b'":' + value for name, value in pairs) + b"}"


def broken(document: st.SearchStrategy[bytes]) -> st.SearchStrategy[bytes]:
    """A document, mostly whole, else cut short, with a byte that is not UTF-8, or in another encoding."""
    return weighted(
        document, document, document, document,
        st.tuples(document, st.integers(min_value=0)).map(lambda t: t[0][:t[1] % (len(t[0]) + 1)]),
        st.tuples(document, st.sampled_from([b"\xff", b"\x80", b"\xed\xa0\x80", b"\x00", b"\xc3"]),
                  st.integers(min_value=0)).map(lambda t: t[0][:t[2] % (len(t[0]) + 1)] + t[1]
                                                + t[0][t[2] % (len(t[0]) + 1):]),
        document.map(lambda d: d.decode("utf-8", "replace").encode("utf-16")),
        document.map(lambda d: b"\xef\xbb\xbf" + d),  # a byte order mark in front
        st.binary(max_size=200),
    )


# --- what a reader makes of a document: the condition for moving money ---

_PLAIN_DECIMAL = re.compile(r"\A[0-9]+(?:\.[0-9]+)?\Z")


def read_json(document: bytes) -> list[object]:
    """What a lenient reader could make of the document: undecodable bytes replaced, a byte order mark skipped,
    UTF-16 tried too, no limit on digits. Every JSON value it could read, in a list (empty when none)."""
    texts = [document.decode("utf-8", "replace").lstrip("\ufeff")]
    if len(document) % 2 == 0:
        texts.append(document.decode("utf-16", "replace").lstrip("\ufeff"))
    values = []
    for text in texts:
        try:
            values.append(json.loads(text, parse_int=lambda s: int(s) if len(s) < 4000 else 0))
        except (ValueError, RecursionError):
            pass
    return values


def names(fields: object, order_id: str, amount: Decimal, currency: str | None = None) -> bool:
    """Whether ``fields`` name this order and its exact amount (and its currency, when they have a currency)."""
    if not isinstance(fields, dict) or fields.get("order_id") != order_id:
        return False
    text = fields.get("amount")
    try:
        if not isinstance(text, str) or not _PLAIN_DECIMAL.match(text) or Decimal(text) != amount:
            return False
    except InvalidOperation:
        return False
    return currency is None or "currency" not in fields or fields["currency"] == currency


# --- the service's answers ---

class Reply(NamedTuple):
    raw: bytes
    bodies: tuple[bytes, ...]  # what a client could take for its body (more than one when its length lies)
    status: int

    def fields(self) -> list[object]:
        """Each order a client could read in it: the envelope's ``data``, or the document itself."""
        found = []
        for body in self.bodies:
            for document in read_json(body):
                found.append(document)
                if isinstance(document, dict) and "data" in document:
                    found.append(document["data"])
        return found


REASONS = {200: b"OK", 201: b"Created", 204: b"No Content", 302: b"Found", 400: b"Bad Request", 404: b"Not Found",
           429: b"Too Many Requests", 500: b"Internal Server Error", 502: b"Bad Gateway", 503: b"Busy"}


@st.composite
def replies(draw, base: st.SearchStrategy[dict[str, bytes]],
            changes: dict[str, st.SearchStrategy[bytes | None]]) -> Reply:
    """An HTTP answer: mostly 200 with an envelope of an object (see ``json_object``), so that answers that should
    move money come up too; else any status, another document, maybe broken, with a length that may lie."""
    fields = json_object(base, changes)
    if draw(st.integers(min_value=0, max_value=3)) < 3:  # mostly a plain answer, its members changed at most
        document = draw(fields.map(lambda obj: b'{"data":' + obj + b"}"))
        return reply_of(document)
    status = draw(st.one_of(st.just(200), st.sampled_from(list(REASONS)), st.integers(min_value=100, max_value=999)))
    document = draw(broken(st.one_of(
        fields.map(lambda obj: b'{"data":' + obj + b"}"),
        fields,
        st.tuples(fields, json_values()).map(lambda t: b'{"data":' + t[0] + b',"data":' + t[1] + b"}"),
        json_values().map(lambda value: b'{"data":' + value + b"}"),
        json_values(),
        st.sampled_from([b'{"detail":"try later"}', b'{"detail":"\\u0000"}', b'{"detail":"a\x00b"}', b""]),
    )))
    length = draw(st.sampled_from(["exact", "none", "longer", "shorter", "garbage"]))
    head = [b"HTTP/1.1 %d %s" % (status, REASONS.get(status, b"Whatever")),
            draw(st.sampled_from([b"Content-Type: application/json", b"Content-Type: text/html; charset=latin-1",
                                  b"Content-Type: application/json; charset=utf-16", b"X-Nothing: 1"]))]
    bodies = (document,)
    if length == "exact":
        head.append(b"Content-Length: %d" % len(document))
    elif length == "longer":
        head.append(b"Content-Length: %d" % (len(document) + 100))
    elif length == "shorter" and document:
        cut = draw(st.integers(min_value=0, max_value=len(document) - 1))
        head.append(b"Content-Length: %d" % cut)
        bodies = (document[:cut], document)
    elif length == "garbage":
        head.append(draw(st.sampled_from([b"Content-Length: -1", b"Content-Length: 1e3", b"Content-Length: ",
                                          b"Content-Length: 99999999999999999999", b"Transfer-Encoding: chunked"])))
    if status in (302, 301, 307, 308):
        head.append(b"Location: /elsewhere")  # the same scripted server again: a loop of redirects
    raw = b"\r\n".join(head) + b"\r\nConnection: close\r\n\r\n" + document
    return Reply(raw, bodies, status)


# Whole answers that are not HTTP, or stop early.
RAW_ANSWERS = [b"", b"HTTP/1.1 200 OK\r\n", b"SPDY/9 200 fine\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
               b"\x00" * 64, b"HTTP/1.1 200 OK\r\n" + b"X-Long: " + b"a" * 70_000 + b"\r\n\r\n{}",
               b"HTTP/1.1 200 OK\r\n" + b"X: y\r\n" * 200 + b"\r\n{}"]


def raw_replies() -> st.SearchStrategy[Reply]:
    return st.one_of(fixed(RAW_ANSWERS), st.binary(max_size=300)).map(
        lambda raw: Reply(raw, (raw.partition(b"\r\n\r\n")[2],), 0))


def reply_of(document: bytes, status: int = 200) -> Reply:
    """A plain answer carrying ``document`` with its exact length."""
    raw = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, REASONS.get(status, b"Whatever"), len(document)) + document
    return Reply(raw, (document,), status)


# --- query_order's answers ---

CODES = st.one_of(st.sampled_from([b"0", b"1", b"1", b"2", b"3", b"-1", b"4", b"1.0", b'"1"', b"1e999999",
                                   b"99999999999999999999999", b"null", b"true"]), json_values(), st.none())
# What the service says of ord_1 in each state it can be in, by the codes of the table.
ORDER_STATUS = st.sampled_from([info for info in states.TABLE]).map(lambda info: {
    "order_id": b'"ord_1"', "amount": b'"10.5"', "settle_amount": b'"9.45"' if info.name == "settled" else b'"0"',
    "fail_reason": b'"declined"' if info.final else b'""', "expired": b'"false"',
    **{name: json.dumps(value).encode() for name, value in
       {"settle_status": 0, "refund_status": 0, "settle_status_text": "", "refund_status_text": "",
        **info.codes}.items()}})
STATUS_CHANGES = {
    "order_id": member(["ord_2", "ORD_1", "ord_1 ", "ord_1\x00", "", "ord_\ud800"]),
    "amount": weighted(*[strings(["10.51", "1", "10.49", "0.5", "105", "10.05", "20"])] * 3,
                       strings(["10.50", "010.5", "10.500000000"]),  # the same amount, written otherwise
                       strings(["-10.5", "1e1", "Infinity", "", " 10.5", "9" * 30, "10.5\x00"]), json_values(),
                       st.none()),
    "pay_status": CODES,
    "pay_status_text": member(["paid", "", "\x00", "\ud800", "x" * 100]),
    "settle_status": CODES,
    "settle_status_text": member(["settled", "", "\x00"]),
    "refund_status": CODES,
    "refund_status_text": member(["refunded", "", "\x00"]),
    "settle_amount": member(["0", "9.45", "10.5", "-1", "abc", "1e999999", "", "NaN", "1" * 30]),
    "expired": member(["false", "true"]),
    "fail_reason": member(["", "closed by the payer", "\x00", "\ud800", "x" * 10_000]),
}
