"""How the command line tools reach a stand-in: through the /_sandbox/ endpoints of a running one, or its database.

Both ways offer the same calls (:class:`HttpTools`, :class:`DbTools`);
:func:`open_tools` picks one for the tool's --db or --url.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from .checks import ApiError
from .service import Service
from .serving import DatabaseInUse, ServeLock, lock_path
from .store import Store, StoreError

PROG = "zentov-sandbox"


class ToolError(Exception):
    """Ends a tool command with one line on stderr and exit status `code`."""

    def __init__(self, message: str, code: int = 2) -> None:
        super().__init__(message)
        self.code = code


def _quoted(part: str) -> str:
    return urllib.parse.quote(part, safe="")


# The tools speak to a stand-in on this machine (or one the user names with --url)
# straight, never through a proxy from http_proxy or the like: a proxy would
# answer for it, or fail to reach a loopback address, and the tools would then
# take a live stand-in for a dead one.
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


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
            with _DIRECT.open(request, timeout=timeout) as response:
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
    """Acts on the database directly when no stand-in serves it; callbacks wait for the next start.

    It holds the database's lock while it works, so no stand-in starts serving
    the file under it.
    """

    live = False

    def __init__(self, store: Store, lock: ServeLock) -> None:
        self.service = Service(store)
        self._lock = lock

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
        self._lock.release()


def open_tools(args: argparse.Namespace, create: bool = False):
    if args.url:
        return HttpTools(args.url)
    if args.db == ":memory:":
        raise ToolError("a ':memory:' database lives inside its server; pass --url of that server")
    if not create and not Path(args.db).exists():
        start = f"{PROG} serve" + ("" if args.db_is_default else f" --db {args.db}")
        raise ToolError(f"no database at {args.db}; start the stand-in with '{start}' or pass --url")
    lock = ServeLock(args.db)
    try:
        lock.acquire(f"- {PROG} (pid {os.getpid()})")
    except DatabaseInUse as exc:
        return _through_server(exc)
    except OSError:
        lock = None  # the database's own error says why below
    try:
        store = Store(args.db)
    except StoreError as exc:
        if lock is not None:
            lock.release()
        raise ToolError(str(exc), code=1) from None
    if lock is None:
        store.close()
        raise ToolError(f"cannot lock {lock_path(args.db)} beside the database {args.db}", code=1)
    return DbTools(store, lock)


def _through_server(busy: DatabaseInUse) -> HttpTools:
    """The HTTP tools of the stand-in that serves the database; never the file under it."""
    if not busy.url.startswith("http"):
        raise ToolError(f"{busy}; try again when it has finished", code=1)
    tools = HttpTools(busy.url)
    try:
        running = tools.ping()["instance"] == busy.instance
    except (ToolError, ApiError, KeyError, TypeError):
        running = False
    if not running:
        raise ToolError(
            f"a stand-in serves {busy.db} (at {busy.url}, by its lock) but does not answer there;"
            " the tools leave its database alone: stop it, or pass --url of the one that answers",
            code=1,
        )
    return tools
