"""Runs the sandbox (HTTP server + callback worker) in background threads.

The HTTP server is waitress: it reads whole requests (chunked or not) itself,
within fixed limits, before the app sees them, and closes connections that stall,
so nothing a client sends can take the process down or pin its threads. Two
additions sit on waitress's own extension points (:mod:`.http_front`): framing
that RFC 9112 says to refuse is refused, and a request must arrive whole within
the idle timeout, with the oldest slow connection given up when all are taken.
"""

from __future__ import annotations

import errno
import logging
import os
import secrets
import socket
import threading
import time
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable, Mapping, Protocol, overload

from urllib.parse import parse_qsl, urlencode

from waitress import wasyncore

from .http_front import create_server

from .clock import SYSTEM_CLOCK, Clock
from .dashboard import DASHBOARD_PATH
from .delivery import DeliveryWorker
from .faults import Faults
from .outbox import DeliveryState
from .service import (
    DEFAULT_CALLBACK_TIMEOUT,
    DEFAULT_EXPIRE_AFTER,
    DEFAULT_MAX_ATTEMPTS,
    DEFAULT_ROYALTY_RATE,
    FAST_CALLBACK_TIMEOUT,
    Service,
    Settings,
)
from .serving import DatabaseInUse, ServeLock
from .states import MOVES
from .store import Store, StoreError
from .web import LOOPBACK_NAMES, MAX_BODY, create_app

log = logging.getLogger("zentov_pay_sandbox")

DEFAULT_IDLE_TIMEOUT = 30
"""Seconds a connection may stay idle, or stall in the middle of a request, before it is closed."""
MAX_IDLE_TIMEOUT = 86400
MAX_HEADERS = 64 * 1024
"""Bytes of request line and headers together; more answers 431."""
SERVER_THREADS = 16
"""Requests served at the same time (an api_delay fault holds one for its whole delay)."""
MAX_CONNECTIONS = 256
"""Open connections; beyond that new ones wait in the listen queue until some close."""


def _in_memory(db: str) -> bool:
    return db == ":memory:" or db.startswith("file::memory:")


class PortInUseError(OSError):
    """The port asked for is already taken by another program."""


SECRET_FIELDS = frozenset({"signature", "sponsor_key"})
"""Query fields the access log never writes out."""


def _logged_query(query: str) -> str:
    """The query string with the value of each secret field replaced by '***'."""
    pairs = parse_qsl(query, keep_blank_values=True)
    if not any(name in SECRET_FIELDS for name, _ in pairs):
        return query
    return urlencode([(name, "***" if name in SECRET_FIELDS else value) for name, value in pairs], safe="*")


def _access_log(app: Any) -> Any:
    """Wraps a WSGI app so that each request is logged with the status it got (secrets left out)."""

    def logged(environ, start_response):
        def start(status, headers, exc_info=None):
            query = environ.get("QUERY_STRING")
            target = environ.get("PATH_INFO", "") + ("?" + _logged_query(query) if query else "")
            log.info('%s "%s %s" %s', environ.get("REMOTE_ADDR", "-"), environ["REQUEST_METHOD"], target, status[:3])
            return start_response(status, headers, exc_info)

        return app(environ, start)

    return logged


def host_names(listen_host: str, extra: tuple[str, ...] = ()) -> list[str]:
    """The names a request's Host may carry: loopback, the listening address, and `extra`."""
    names = list(LOOPBACK_NAMES)
    if listen_host not in ("", "0.0.0.0", "::"):
        names.append(listen_host)
    names.extend(extra)
    out = []
    for name in names:
        name = name.strip().lower()
        if name.count(":") > 1 and not name.startswith("["):
            name = f"[{name}]"  # a bare IPv6 address, as a Host header writes it
        if name and name not in out:
            out.append(name)
    return out


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(128)
    except OSError as exc:
        sock.close()
        if exc.errno == errno.EADDRINUSE:
            raise PortInUseError(
                exc.errno,
                f"port {port} on {host} is already in use by another program;"
                " stop it, or pass another --port (0 picks a free one)",
            ) from None
        raise
    return sock


def write_auth_key(directory: str | os.PathLike, community_key: str, sponsor_key: str) -> Path:
    """Writes DIRECTORY/auth_key.py with COMMUNITY_KEY and SPONSOR_KEY lines."""
    path = Path(directory) / "auth_key.py"
    path.parent.mkdir(parents=True, exist_ok=True)
    text = (
        "# Credentials of the Zentov Pay sandbox's demo community (written by zentov-sandbox).\n"
        f'COMMUNITY_KEY = "{community_key}"\n'
        f'SPONSOR_KEY = "{sponsor_key}"\n'
    )
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)  # it holds the sponsor key
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        os.fchmod(out.fileno(), 0o600)  # also when the file was there before, readable by others
        out.write(text)
    return path


def _take(lock: ServeLock, holder: str) -> None:
    """Takes the database's lock; a lock file that cannot be made is reported as the database's fault."""
    try:
        lock.acquire(holder)
    except DatabaseInUse:
        raise
    except OSError as exc:
        Store(lock.db).close()  # says why the database itself cannot be used, when that is the cause
        raise StoreError(f"cannot use {lock.db} as the sandbox's database: cannot lock {lock.path}: {exc.strerror}") from None


class VerbCall(Protocol):
    """What ``sandbox.pay`` and the other verbs are: an order id (a str: a payment's ``order_id`` may be None
    until the service answers, and a type checker should say so), and a reason for the verbs that take one."""

    def __call__(self, order_id: str, reason: str | None = None) -> dict: ...


class _Verb:
    """A method of :class:`Sandbox` that moves an order on by the verb of MOVES it is named after.

    Its text and whether it takes a reason come from the move, as the command
    line's and the dashboard's do; a name that is no verb fails at import.
    """

    def __set_name__(self, owner: type, name: str) -> None:
        self.move = MOVES[name]
        self.__doc__ = f"{self.move.help[:1].upper()}{self.move.help[1:]}; returns the order as the service shows it."

    @overload
    def __get__(self, sandbox: None, owner: type | None = None) -> "_Verb": ...
    @overload
    def __get__(self, sandbox: "Sandbox", owner: type | None = None) -> VerbCall: ...

    def __get__(self, sandbox: "Sandbox | None", owner: type | None = None) -> "_Verb | VerbCall":
        if sandbox is None:
            return self  # the class's attribute, for help() and introspection
        verb = self.move.verb
        if self.move.takes_reason:

            def call(order_id: str, reason: str | None = None) -> dict:
                return sandbox.apply(order_id, verb, reason)

        else:

            def call(order_id: str) -> dict:
                return sandbox.apply(order_id, verb)

        call.__name__ = call.__qualname__ = verb
        call.__doc__ = self.__doc__
        return call


class Sandbox:
    """A stand-in payment service running in this process.

    >>> with Sandbox(db=":memory:", port=0, fast_retries=True) as sb:
    ...     os.environ["ZENTOV_PAY_BASE_URL"] = sb.base_url
    ...     ...  # zentov_pay.Client(sb.community_key, sb.sponsor_key) ...
    ...     sb.pay(order_id)
    """

    def __init__(
        self,
        db: str | os.PathLike = ":memory:",
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        fast_retries: bool = False,
        expire_after: float = DEFAULT_EXPIRE_AFTER,
        royalty_rate: str | Decimal = DEFAULT_ROYALTY_RATE,
        max_attempts: int = DEFAULT_MAX_ATTEMPTS,
        clock_skew: float = 0.0,
        callback_timeout: float | None = None,
        log_requests: bool = False,
        faults: Faults | Mapping[str, Any] | None = None,
        allowed_hosts: tuple[str, ...] | list[str] = (),
        idle_timeout: int = DEFAULT_IDLE_TIMEOUT,
        clock: Clock = SYSTEM_CLOCK,
    ) -> None:
        self.db = str(db)
        self.clock = clock
        self.host = host
        self.port = port
        self.settings = Settings(
            expire_after=expire_after,
            royalty_rate=Decimal(str(royalty_rate)),
            clock_skew=clock_skew,
            fast_retries=fast_retries,
            max_attempts=max_attempts,
            callback_timeout=(
                callback_timeout
                if callback_timeout is not None
                else FAST_CALLBACK_TIMEOUT if fast_retries else DEFAULT_CALLBACK_TIMEOUT
            ),
            faults=Faults.coerce(faults),
        )
        self.log_requests = log_requests
        self.allowed_hosts = tuple(allowed_hosts)
        if not 1 <= int(idle_timeout) <= MAX_IDLE_TIMEOUT:
            raise ValueError(f"idle_timeout must be 1 to {MAX_IDLE_TIMEOUT} seconds")
        self.idle_timeout = int(idle_timeout)
        self.instance_id = secrets.token_hex(8)
        self.service: Service | None = None
        self._server: Any = None
        self._map: dict = {}
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None
        self._worker: DeliveryWorker | None = None
        self._lock: ServeLock | None = None
        self.base_url = ""
        self.community_key = ""
        self.sponsor_key = ""

    # -- life ---------------------------------------------------------------

    def start(self) -> "Sandbox":
        """Serves the database; raises DatabaseInUse when another stand-in serves it already."""
        sock = _bind(self.host, self.port)
        store = None
        lock = None if _in_memory(self.db) else ServeLock(self.db)
        try:
            self.port = sock.getsockname()[1]
            if lock is not None:
                _take(lock, f"{self.instance_id} a stand-in starting (pid {os.getpid()})")
            store = Store(self.db)
            self.service = Service(store, self.settings, self.clock)
            self.service.outbox.owner = self.instance_id
            # Serving alone (the lock says so), any claim left in the file is a gone server's.
            self.service.outbox.release_claims(everyone=True)
            self.community_key, self.sponsor_key = self.service.demo_community()
            self._stopping.clear()
            app = create_app(
                self.service,
                self.instance_id,
                host_names(self.host, self.allowed_hosts),
                self.port,
                self._stopping,
            )
            self._map = {}
            self._server = create_server(
                _access_log(app) if self.log_requests else app,
                map=self._map,
                sockets=[sock],
                threads=SERVER_THREADS,
                connection_limit=MAX_CONNECTIONS,
                max_request_body_size=MAX_BODY,
                max_request_header_size=MAX_HEADERS,
                channel_timeout=self.idle_timeout,
                cleanup_interval=max(1, self.idle_timeout // 2),
                asyncore_use_poll=True,
                ident="zentov-pay-sandbox",
                log_socket_errors=False,
                clock=self.clock,
            )
        except BaseException:
            sock.close()
            if store is not None:
                store.close()
            if lock is not None:
                lock.release()
            raise
        self._lock = lock
        url_host = {"0.0.0.0": "127.0.0.1", "::": "::1", "": "127.0.0.1"}.get(self.host, self.host)
        if ":" in url_host:
            url_host = f"[{url_host}]"
        self.base_url = f"http://{url_host}:{self.port}"
        self._worker = DeliveryWorker(self.service)
        self.service.on_notification = self._worker.wake
        self.service.on_expiry_ahead = self._worker.expiry_ahead
        self._worker.start()
        self._thread = threading.Thread(target=self._serve, name="zentov-sandbox-http", daemon=True)
        self._thread.start()
        self.service.store.set_meta("server", f"{self.instance_id} {self.base_url}")
        if lock is not None:
            lock.write(f"{self.instance_id} {self.base_url}")
        return self

    def _serve(self) -> None:
        """waitress's event loop, one turn at a time until stop() asks it to end."""
        while not self._stopping.is_set():
            wasyncore.loop(timeout=1.0, use_poll=True, map=self._map, count=1)

    def stop(self) -> None:
        if self._server is None:
            return
        # The loop only stops here; the sockets and the trigger close below, once
        # it has ended, so that nothing pulls a trigger that is already closed.
        # Requests waiting in an injected delay see `_stopping` and give up without
        # touching the database, so none is still running once it is closed.
        self._stopping.set()
        self._server.pull_trigger()
        if self._thread is not None:
            self._thread.join(timeout=10)
        self._server.task_dispatcher.shutdown(timeout=5)  # requests still running get 5 s to finish
        wasyncore.close_all(self._map)
        if self._worker is not None:
            self._worker.stop()
        if self.service.store.get_meta("server") == f"{self.instance_id} {self.base_url}":
            self.service.store.set_meta("server", None)
        self.service.store.close()
        if self._lock is not None:
            self._lock.release()
            self._lock = None
        self._server = None

    def __enter__(self) -> "Sandbox":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _running(self) -> Service:
        if self.service is None:
            raise RuntimeError("the sandbox is not started; call start() or use it in a with block")
        return self.service

    # -- verbs --------------------------------------------------------------

    def apply(self, order_id: str, verb: str, reason: str | None = None) -> dict:
        """Moves an order on by one of the verbs of MOVES; raises ApiError (409) when it cannot."""
        return self._running().apply(order_id, verb, reason)

    # One method per verb of MOVES, each made from its move: sb.pay(order_id), sb.fail(order_id, reason), ...
    pay = _Verb()
    fail = _Verb()
    cancel = _Verb()
    expire = _Verb()
    settle = _Verb()
    refund = _Verb()
    resend = _Verb()

    def order(self, order_id: str) -> dict:
        return self._running().order(order_id)

    def orders(self) -> list[dict]:
        return self._running().orders()

    def deliveries(self, order_id: str | None = None) -> list[dict]:
        return self._running().outbox.deliveries(order_id)

    def add_community(self, name: str = "community") -> tuple[str, str]:
        """A further community: (community_key, sponsor_key)."""
        return self._running().add_community(name)

    def write_auth_key(self, directory: str | os.PathLike) -> Path:
        return write_auth_key(directory, self.community_key, self.sponsor_key)

    @property
    def dashboard_url(self) -> str:
        return self.base_url + DASHBOARD_PATH

    # -- faults -------------------------------------------------------------

    def faults(self, community_key: str | None = None) -> Faults:
        """The faults in force for a community (the demo one by default)."""
        return Faults.coerce(self._running().faults(community_key)["faults"])

    def set_faults(self, community_key: str | None = None, **changes: Any) -> Faults:
        """Switches faults of one community (the demo one by default), e.g. ``set_faults(api_error=True)``.

        The others of its faults stay as they were; unknown names raise ApiError (400).
        """
        return Faults.coerce(self._running().set_faults(community_key, changes)["faults"])

    def reset_faults(self, community_key: str | None = None) -> Faults:
        """The community goes back to the faults the sandbox was started with."""
        return Faults.coerce(self._running().set_faults(community_key, None)["faults"])

    def wait_for_deliveries(self, order_id: str | None = None, timeout: float = 10.0) -> list[dict]:
        """Waits until no delivery (of the order, or at all) is pending; returns the deliveries.

        Wakes at each attempt recorded. Raises TimeoutError when some are still
        pending after `timeout` seconds (of real time: how long the caller is
        willing to wait, whatever clock the sandbox runs on).
        """
        changed = self._running().outbox.changed
        give_up = time.monotonic() + timeout
        with changed:
            while True:
                deliveries = self.deliveries(order_id)
                pending = [d["id"] for d in deliveries if d["state"] == DeliveryState.PENDING]
                if not pending:
                    return deliveries
                left = give_up - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"deliveries {pending} still pending after {timeout} s")
                changed.wait(left)
