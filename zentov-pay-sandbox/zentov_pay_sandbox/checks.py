"""Checks of what clients send: form fields, amounts, URLs and texts; a refusal is an :class:`ApiError`."""

from __future__ import annotations

import json
import re
import unicodedata
from decimal import Decimal
from typing import Any, Mapping
from urllib.parse import parse_qsl, quote, urlsplit

MAX_FIELD_LENGTH = 2048
MAX_AMOUNT_LENGTH = 40
MAX_FIELDS = 64
MAX_JSON_DEPTH = 64
"""Arrays and objects inside one another that a request's JSON body may hold; the stand-in's own are flat."""

_NONCE_RE = re.compile(r"[0-9a-f]{32}")
_TIMESTAMP_RE = re.compile(r"[0-9]{1,12}")
_AMOUNT_RE = re.compile(r"[0-9]+(?:\.[0-9]+)?")
_URL_TARGET_SAFE = "".join(chr(c) for c in range(0x21, 0x7F))
# a JSON string (one left open runs to the end of the text), or a bracket outside strings
_JSON_TOKEN = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|[\[\]{}]', re.S)


class ApiError(Exception):
    """A refusal: HTTP status plus a message that tells the developer what was wrong."""

    def __init__(self, status: int, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail


def shown(value: str, limit: int = 60) -> str:
    """A value quoted for a message, cut at `limit` characters."""
    return "'" + (value if len(value) <= limit else value[:limit] + "...") + "'"


def text(value: Any, name: str) -> str | None:
    """A text member: None, or a string that can be stored (UTF-8, so no lone surrogate)."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise ApiError(400, f"{name} must be a string, got {json.dumps(value, default=repr)[:60]}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ApiError(400, f"{name} holds a lone surrogate (\\ud800-\\udfff), which is not text") from None
    return value


def host_error(host: str) -> str | None:
    """Why a URL's host name can never be looked up (None: it can be).

    The same IDNA encoding http.client and werkzeug apply, done once here so that a
    bad name is refused when it is given rather than failing where it is used.
    """
    try:
        host.encode("idna")
    except UnicodeError as exc:
        return str(exc) or "not a host name"
    return None


def is_web_url(value: str) -> bool:
    """An absolute http(s) URL with a host, and no control character (urlsplit would drop some silently)."""
    if any(unicodedata.category(c) == "Cc" for c in value):
        return False
    try:
        value.encode("utf-8")
        parts = urlsplit(value)
        parts.port  # noqa: B018 - raises ValueError for a bad port
    except (ValueError, UnicodeEncodeError):
        return False
    return parts.scheme in ("http", "https") and bool(parts.hostname)


def check_web_url(value: str, name: str) -> None:
    """Refuses what is not an absolute http(s) URL whose host name can be looked up."""
    if not is_web_url(value):
        raise ApiError(400, f"{name} must be an absolute http(s) URL, got {shown(value)}")
    host = urlsplit(value).hostname or ""
    why = host_error(host)
    if why is not None:
        raise ApiError(400, f"{name} has a host name that can never be looked up, {shown(host)}: {why}")


def web_url_error(value: str) -> str | None:
    """Why `value` cannot be sent to (None: it can), for URLs stored before they were checked."""
    try:
        check_web_url(value, "the URL")
    except ApiError as exc:
        return exc.detail
    return None


def request_target(url: str) -> tuple[str, int | None, str, str]:
    """(scheme, port, host, path with query) of a checked URL, the path and query as ASCII.

    Characters beyond ASCII are percent-encoded as UTF-8, as a browser does;
    ``%XX`` already there stays as it is.
    """
    parts = urlsplit(url)
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    return parts.scheme, parts.port, parts.hostname or "", quote(target, safe=_URL_TARGET_SAFE)


def parse_fields(raw: bytes | str, where: str) -> dict[str, str]:
    """Decodes an x-www-form-urlencoded text; a field given twice is refused."""
    if isinstance(raw, bytes):
        try:
            raw = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ApiError(400, f"the {where} is not valid UTF-8") from None
    try:
        pairs = parse_qsl(raw, keep_blank_values=True, encoding="utf-8", errors="strict", max_num_fields=MAX_FIELDS)
    except UnicodeDecodeError:
        raise ApiError(400, f"the {where} holds a percent-encoded value that is not valid UTF-8") from None
    except ValueError:
        raise ApiError(400, f"the {where} has too many fields (at most {MAX_FIELDS})") from None
    fields: dict[str, str] = {}
    for name, value in pairs:
        if name in fields:
            raise ApiError(400, f"field '{name}' given more than once")
        if len(value) > MAX_FIELD_LENGTH:
            raise ApiError(400, f"field '{name}' is longer than {MAX_FIELD_LENGTH} characters")
        fields[name] = value
    return fields


def check_json_depth(body: bytes | str, limit: int = MAX_JSON_DEPTH) -> None:
    """Refuses a JSON text whose arrays and objects nest deeper than `limit`; call it before any parser sees the text.

    The json module follows nesting by recursion on the C stack. In a server
    thread with a small stack (1 MiB on python:*-alpine images, 128 KiB by
    musl's default) that stack runs out some thousand levels down, before any
    RecursionError, and the process dies with SIGSEGV; so the depth is counted
    here, in one pass without recursion. Brackets inside strings (escaped quotes
    included) are text and do not count. Bytes are decoded as json.loads decodes
    them (UTF-8, -16 or -32, found from the first bytes), so that the brackets
    counted are the ones the parser will read.
    """
    if isinstance(body, bytes):
        try:
            body = body.decode(json.detect_encoding(body), "surrogatepass")
        except UnicodeDecodeError:
            return  # no text at all: json.loads refuses it before parsing anything
    depth = 0
    for token in _JSON_TOKEN.finditer(body):
        first = body[token.start()]
        if first in "[{":
            depth += 1
            if depth > limit:
                raise ApiError(400, "the JSON body nests too deeply")
        elif first in "]}":
            depth = max(depth - 1, 0)  # a stray closing bracket is the parser's to refuse


def require(fields: Mapping[str, str], names: tuple[str, ...]) -> None:
    missing = [name for name in names if name not in fields]
    if missing:
        raise ApiError(400, "missing field " + ", ".join(f"'{name}'" for name in missing))


def parse_amount(text: str) -> Decimal:
    """A finite decimal greater than zero written as digits with an optional fraction."""
    if len(text) <= MAX_AMOUNT_LENGTH and _AMOUNT_RE.fullmatch(text):
        value = Decimal(text)
        if value > 0:
            return value
    raise ApiError(400, f"amount must be a finite decimal greater than 0, such as 10 or 10.5; got {shown(text)}")


def check_nonce_format(nonce: str) -> None:
    if not _NONCE_RE.fullmatch(nonce):
        raise ApiError(400, f"nonce must be 32 lower-case hex digits, got {shown(nonce)}")


def timestamp_matches(text: str) -> bool:
    return _TIMESTAMP_RE.fullmatch(text) is not None
