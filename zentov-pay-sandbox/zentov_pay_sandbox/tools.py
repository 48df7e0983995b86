"""How the command line tools reach a stand-in: through the /_sandbox/ endpoints of a running one, or its database.

Both ways offer the same calls (:class:`HttpTools`, :class:`DbTools`);
:func:`open_tools` picks one for the tool's --db or --url.
"""

from __future__ import annotations

import argparse
import http.client
import json
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from .checks import ApiError
from .service import Service
from .store import Store, StoreError

PROG = "zentov-sandbox"


class ToolError(Exception):
    """Ends a tool command with one line on stderr and exit status `code`."""

    def __init__(self, message: str, code: int = 2) -> None:
        super().__init__(message)
        self.code = code


def _quoted(part: str) -> str:
    return urllib.parse.quote(part, safe="")


class HttpTools:
    """Acts through the /_sandbox/ endpoints of a running stand-in.

    Every request goes through :meth:`_call`, which turns "nothing answers there"
    and "that is not a stand-in" into one line for the user.
    """

    live = True

    def __init__(self, url: str) -> None:
        self.url = url.rstrip("/")
        try:
            parts = urllib.parse.urlsplit(self.url)
            parts.port  # noqa: B018 - raises ValueError for a port that is no number
        except ValueError:
            parts = None
        if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
            raise ToolError(f"--url must be an http:// URL such as http://127.0.0.1:8765, got {url!r}")

    def _call(self, method: str, path: str, payload: dict | None = None, timeout: float = 15):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                body = response.read()
            status = response.status
        except urllib.error.HTTPError as exc:
            body, status = exc.read(), exc.code
            try:
                detail = json.loads(body)["detail"]
            except (ValueError, KeyError, TypeError):
                raise self._not_a_stand_in(f"HTTP {status}") from None
            raise ApiError(status, detail) from None
        except (urllib.error.URLError, OSError) as exc:
            raise self._nothing_answers(exc) from None
        except http.client.HTTPException as exc:  # something answers, but not in HTTP
            raise self._not_a_stand_in(type(exc).__name__) from None
        try:
            return json.loads(body)["data"]
        except (ValueError, KeyError, TypeError):
            raise self._not_a_stand_in(f"HTTP {status}") from None

    def _nothing_answers(self, exc: Exception) -> ToolError:
        reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
        if isinstance(reason, TimeoutError):
            why = "no answer within the time allowed"
        else:
            why = getattr(reason, "strerror", None) or str(reason)
        return ToolError(
            f"nothing answers at {self.url} ({why}); start a stand-in with '{PROG} serve'"
            f" (or 'python -m zentov_pay_sandbox serve'), or pass the --url it prints",
            code=1,
        )

    def _not_a_stand_in(self, answer: str) -> ToolError:
        return ToolError(f"{self.url} answered {answer}, but not as a Zentov Pay stand-in does; check --url", code=1)

    def ping(self) -> dict:
        return self._call("GET", "/_sandbox/ping", timeout=3)

    def apply(self, order_id: str, verb: str, reason: str | None) -> dict:
        return self._call("POST", f"/_sandbox/orders/{_quoted(order_id)}/{verb}", {"reason": reason})

    def orders(self) -> list[dict]:
        return self._call("GET", "/_sandbox/orders")

    def deliveries(self, order_id: str | None) -> list[dict]:
        query = "" if order_id is None else "?order_id=" + _quoted(order_id)
        return self._call("GET", "/_sandbox/deliveries" + query)

    def keys(self) -> tuple[str, str]:
        data = self._call("GET", "/_sandbox/community")
        return data["community_key"], data["sponsor_key"]

    def faults(self, community_key: str | None) -> dict:
        query = "" if community_key is None else "?community_key=" + _quoted(community_key)
        return self._call("GET", "/_sandbox/faults" + query)

    def set_faults(self, community_key: str | None, changes: dict | None) -> dict:
        if changes is None:
            query = "" if community_key is None else "?community_key=" + _quoted(community_key)
            return self._call("DELETE", "/_sandbox/faults" + query)
        payload = dict(changes) if community_key is None else {**changes, "community_key": community_key}
        return self._call("POST", "/_sandbox/faults", payload)

    def close(self) -> None:
        pass


class DbTools:
    """Acts on the database directly when no stand-in serves it; callbacks wait for the next start."""

    live = False

    def __init__(self, store: Store) -> None:
        self.service = Service(store)

    def apply(self, order_id: str, verb: str, reason: str | None) -> dict:
        return self.service.apply(order_id, verb, reason)

    def orders(self) -> list[dict]:
        return self.service.orders()

    def deliveries(self, order_id: str | None) -> list[dict]:
        return self.service.outbox.deliveries(order_id)

    def keys(self) -> tuple[str, str]:
        return self.service.demo_community()

    def faults(self, community_key: str | None) -> dict:
        return self.service.faults(community_key)

    def set_faults(self, community_key: str | None, changes: dict | None) -> dict:
        return self.service.set_faults(community_key, changes)

    def close(self) -> None:
        self.service.store.close()


def open_tools(args: argparse.Namespace, create: bool = False):
    if args.url:
        return HttpTools(args.url)
    if args.db == ":memory:":
        raise ToolError("a ':memory:' database lives inside its server; pass --url of that server")
    if not create and not Path(args.db).exists():
        start = f"{PROG} serve" + ("" if args.db_is_default else f" --db {args.db}")
        raise ToolError(f"no database at {args.db}; start the stand-in with '{start}' or pass --url")
    try:
        store = Store(args.db)
    except StoreError as exc:
        raise ToolError(str(exc), code=1) from None
    server = store.get_meta("server")
    if server:
        instance, _, url = server.partition(" ")
        try:
            running = HttpTools(url).ping()["instance"] == instance
        except (ToolError, ApiError, KeyError, TypeError):
            running = False
        if running:
            store.close()
            return HttpTools(url)
    return DbTools(store)


