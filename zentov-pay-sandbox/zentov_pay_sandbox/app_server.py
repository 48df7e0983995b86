"""Serves the app under test on 127.0.0.1, so that the sandbox's callbacks can reach its notify endpoint.

A test of a shop needs the shop listening somewhere the stand-in can POST to.
:class:`AppServer` runs a WSGI app (Flask, Django's ``WSGIHandler``, ...) under
waitress, or an ASGI app (FastAPI, Starlette, Django's ``ASGIHandler``) under
uvicorn, on a free port in a background thread::

    from zentov_pay_sandbox.app_server import serve_app

    with serve_app(app) as shop_url:            # http://127.0.0.1:<free port>
        notify_url = shop_url + "/zentov/notify"
        ...

The pytest plugin's ``zentov_serve_app`` fixture does the same for one test.
waitress comes with the sandbox; uvicorn is the ``asgi`` extra
(``pip install "zentov-pay-sandbox[asgi]"``), imported only when an ASGI app is served.
"""

from __future__ import annotations

import inspect
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, Literal

Interface = Literal["auto", "wsgi", "asgi"]

HOST = "127.0.0.1"
START_TIMEOUT = 30.0
"""Seconds an ASGI app may take to start (its lifespan start-up included)."""
STOP_TIMEOUT = 10.0
"""Seconds requests still running get when the server stops."""
WSGI_THREADS = 8

MISSING_UVICORN = (
    "serving an ASGI app needs uvicorn, which is not installed: "
    'pip install "zentov-pay-sandbox[asgi]" (or pip install uvicorn)'
)


def interface_of(app: Any) -> Literal["wsgi", "asgi"]:
    """"asgi" for an app whose call is a coroutine function (``async def __call__``), else "wsgi"."""
    if not callable(app):
        raise TypeError(f"an app to serve must be a WSGI or ASGI callable, not {type(app).__name__}")
    call = app if inspect.isfunction(app) or inspect.ismethod(app) else type(app).__call__
    return "asgi" if inspect.iscoroutinefunction(call) else "wsgi"


def _listening_socket() -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((HOST, 0))
        sock.listen(128)
    except BaseException:
        sock.close()
        raise
    return sock


class AppServer:
    """One app served on a free 127.0.0.1 port from :meth:`start` until :meth:`stop`; ``url`` is its base URL."""

    def __init__(self, app: Any, *, interface: Interface = "auto") -> None:
        if interface not in ("auto", "wsgi", "asgi"):
            raise ValueError(f"interface must be 'auto', 'wsgi' or 'asgi', not {interface!r}")
        self.app = app
        self.interface = interface_of(app) if interface == "auto" else interface
        self.url = ""
        self._thread: threading.Thread | None = None
        self._stop: Callable[[], None] | None = None  # undoes what start() started

    def start(self) -> AppServer:
        if self._thread is not None:
            raise RuntimeError("the app server is already running")
        if self.interface == "asgi":
            try:
                import uvicorn  # noqa: F401 - asked before a socket is opened
            except ImportError as exc:
                raise ImportError(MISSING_UVICORN) from exc
        sock = _listening_socket()
        try:
            start = self._start_asgi if self.interface == "asgi" else self._start_wsgi
            start(sock)
        except BaseException:
            sock.close()
            raise
        self.url = f"http://{HOST}:{sock.getsockname()[1]}"
        return self

    def _start_wsgi(self, sock: socket.socket) -> None:
        from waitress import wasyncore
        from waitress.server import create_server

        sockets: dict[int, Any] = {}
        server = create_server(self.app, map=sockets, sockets=[sock], threads=WSGI_THREADS, ident="zentov-app-server")
        stopping = threading.Event()

        def run() -> None:
            while not stopping.is_set():
                wasyncore.loop(timeout=1.0, use_poll=True, map=sockets, count=1)

        def stop() -> None:
            stopping.set()
            server.pull_trigger()  # wakes the loop at once
            self._join()
            server.task_dispatcher.shutdown(timeout=STOP_TIMEOUT)
            wasyncore.close_all(sockets)

        self._run(run, stop)

    def _start_asgi(self, sock: socket.socket) -> None:
        import uvicorn

        config = uvicorn.Config(
            self.app,
            log_config=None,  # the test's logging stays as it is
            access_log=False,
            lifespan="auto",
            timeout_graceful_shutdown=int(STOP_TIMEOUT),
        )
        server = uvicorn.Server(config)
        failure: list[BaseException] = []

        def run() -> None:
            try:
                server.run(sockets=[sock])  # off the main thread, uvicorn leaves signals alone
            except BaseException as exc:  # noqa: BLE001 - handed to start()
                failure.append(exc)

        def stop() -> None:
            server.should_exit = True
            self._join()
            sock.close()

        self._run(run, stop)
        give_up = time.monotonic() + START_TIMEOUT
        while not server.started:  # uvicorn says so by this flag only
            assert self._thread is not None
            self._thread.join(0.01)
            if not self._thread.is_alive() or time.monotonic() > give_up:
                self.stop()
                why = f": {failure[0]!r}" if failure else " (its lifespan start-up failed, or took too long; see the log)"
                raise RuntimeError(f"the ASGI app did not start{why}")

    def _run(self, target: Callable[[], None], stop: Callable[[], None]) -> None:
        self._thread = threading.Thread(target=target, name=f"zentov-app-server-{self.interface}", daemon=True)
        self._stop = stop
        self._thread.start()

    def _join(self) -> None:
        if self._thread is not None:
            self._thread.join(STOP_TIMEOUT)

    def stop(self) -> None:
        stop, self._stop = self._stop, None
        if stop is not None:
            stop()
        self._thread = None

    def __enter__(self) -> AppServer:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


@contextmanager
def serve_app(app: Any, *, interface: Interface = "auto") -> Iterator[str]:
    """Serves `app` on a free 127.0.0.1 port for the ``with`` block; gives its base URL."""
    with AppServer(app, interface=interface) as server:
        yield server.url
