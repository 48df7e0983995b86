"""Connections whose every step, lookup to last byte, ends by a deadline.

A call opens its requests over these connection classes: every step gets the
time left as its socket timeout, a name is looked up in a thread the call
waits for no longer than that, and ``watchdog`` shuts down the call's sockets
at the deadline, which ends a read made after ``urlopen`` returned, however
slowly the other end trickles its bytes. A step the deadline ends raises
``TimeoutError`` and marks the deadline ``expired``; ``step`` says what the
call was doing, for messages.
"""

from __future__ import annotations

import http.client
import os
import socket
import threading
import time
from typing import Any


class Deadline:
    """One call's deadline, as its connections see it."""

    def __init__(self, limit: float) -> None:
        self.limit = limit
        self.deadline = time.monotonic() + limit
        self.step = "sending the request"  # what the call was doing, for messages
        self.expired = False  # the deadline ended a step of the call
        self.sockets: list[socket.socket] = []

    def left(self) -> float:
        """The seconds left; at the deadline, a ``TimeoutError`` (the call has expired)."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            self.expired = True
            raise TimeoutError("timed out")
        return left

    def watch(self, sock: socket.socket) -> None:
        self.sockets.append(sock)
        watchdog.watch(sock, self)

    def connected(self, sock: socket.socket, host: str, port: int) -> None:
        """A socket of the call is connected to ``host`` ``port`` and watched; nothing is written yet.

        Nothing more here. A call that may refuse where the socket is connected
        does it here: it releases and closes ``sock``, and raises.
        """


class _Watchdog:
    """Shuts down each watched socket at its call's deadline, from one thread.

    A read blocked on it then returns at once, however the service trickles its
    bytes. The thread sleeps until the nearest deadline, and is woken when a
    socket is watched; it waits without a timeout while nothing is watched.
    """

    def __init__(self) -> None:
        self._start()

    def _start(self) -> None:  # also in a forked child, which has the data but not the thread (or a held lock)
        self._cond = threading.Condition()
        self._watched: dict[socket.socket, Deadline] = {}
        self._thread: threading.Thread | None = None

    def watch(self, sock: socket.socket, call: Deadline) -> None:
        with self._cond:
            self._watched[sock] = call
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="zentov-pay-deadlines", daemon=True)
                self._thread.start()
            self._cond.notify()

    def release(self, sock: socket.socket) -> None:
        with self._cond:
            self._watched.pop(sock, None)

    def _run(self) -> None:
        with self._cond:
            while True:
                now = time.monotonic()
                for sock, call in list(self._watched.items()):
                    if call.deadline <= now:
                        del self._watched[sock]
                        call.expired = True  # before the blocked step returns, so the call knows why it did
                        try:
                            # socket.socket's own shutdown: SSLSocket's would also drop its TLS object
                            # under the thread that is reading through it.
                            socket.socket.shutdown(sock, socket.SHUT_RDWR)
                        except OSError:  # closed already
                            pass
                nearest = min((call.deadline for call in self._watched.values()), default=None)
                self._cond.wait(None if nearest is None else nearest - now)


watchdog = _Watchdog()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=watchdog._start)


def _look_up(host: str, port: int, call: Deadline) -> list[tuple]:
    """The addresses of ``host``; a name is looked up within the time left of the call.

    An address needs no lookup. A name is looked up in a thread of its own, so
    that a resolver that hangs costs the call its time limit and no more; the
    thread ends by itself when the resolver answers, and touches nothing of ours.
    """
    try:
        return socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM, 0, socket.AI_NUMERICHOST)
    except (OSError, UnicodeError):
        pass  # a name
    call.step = f"looking up {host}"
    answer: list[Any] = []
    done = threading.Event()

    def look() -> None:
        try:
            answer.append(socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM))
        except (OSError, UnicodeError) as exc:  # handed to the call, which raises it
            answer.append(exc)
        done.set()

    threading.Thread(target=look, name="zentov-pay-lookup", daemon=True).start()
    if not done.wait(call.left()):
        call.expired = True
        raise TimeoutError("timed out")
    if isinstance(answer[0], Exception):
        raise answer[0]
    return answer[0]


class Connection(http.client.HTTPConnection):
    """A connection of one of the app's calls: each step gets the time the call has left, its socket is watched."""

    def __init__(self, *args: Any, call: Deadline, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._call = call
        # What connect() opens its socket with (set by __init__): Note [What the app's calls rely on in urllib
        # and http.client], in transport.
        self._create_connection = self._connect

    def _connect(self, address: tuple[str, int], timeout: object = None,
                 source_address: tuple[str, int] | None = None) -> socket.socket:
        host, port = address
        call = self._call
        error: OSError = OSError(f"{host} has no address")
        for family, kind, proto, _, sockaddr in _look_up(host, port, call):
            call.step = f"connecting to {host} port {port}"
            sock = socket.socket(family, kind, proto)
            try:
                sock.settimeout(call.left())
                if source_address:
                    sock.bind(source_address)
                sock.connect(sockaddr)
            except OSError as exc:
                sock.close()
                if isinstance(exc, TimeoutError):
                    call.expired = True
                    raise
                error = exc
                continue
            call.watch(sock)
            call.connected(sock, host, port)
            return sock
        raise error

    def send(self, data: Any) -> None:
        if self.sock is not None:
            self._call.step = "sending the request"
            self.sock.settimeout(self._call.left())
        super().send(data)

    def getresponse(self) -> http.client.HTTPResponse:
        call = self._call
        call.step = "waiting for the answer"
        if self.sock is not None:
            self.sock.settimeout(call.left())
        response = super().getresponse()
        call.step = "reading the answer"
        return response


class TLSConnection(Connection, http.client.HTTPSConnection):
    def connect(self) -> None:
        http.client.HTTPConnection.connect(self)  # TCP, and a proxy's tunnel: ours, as Connection
        call = self._call
        call.step = "the TLS handshake"
        raw = self.sock
        # The handshake is made once the TLS socket is watched: wrap_socket's own would run unwatched.
        self.sock = self._context.wrap_socket(raw, server_hostname=self._tunnel_host or self.host,
                                              do_handshake_on_connect=False)
        watchdog.release(raw)
        call.watch(self.sock)
        self.sock.settimeout(call.left())
        self.sock.do_handshake()
