"""waitress, with two rules added where waitress lets a server add them (its parser, channel and server classes).

Framing (RFC 9112): a request that carries both Content-Length and
Transfer-Encoding, or Transfer-Encoding in HTTP/1.0, is answered 400 and its
connection closed, so nothing after its body is read as a further request; a
version other than HTTP/1.0 and 1.1 is answered 505 and closed.

Arrival: a request must arrive whole within the idle timeout from its first
byte, however its bytes trickle in (waitress's own timeout only sees silence).
When every connection is taken, the one whose request has been arriving the
longest (or that has sat idle the longest) is closed to make room, so a crowd of
slow connections cannot lock out the dashboard and the API.
"""

from __future__ import annotations

import socket
import time
from typing import Any

from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.parser import HTTPRequestParser, ParsingError
from waitress.server import TcpWSGIServer
from waitress.task import ThreadedTaskDispatcher
from waitress.utilities import Error

SUPPORTED_VERSIONS = ("1.0", "1.1")


class VersionNotSupported(Error):
    code = 505
    reason = "HTTP Version Not Supported"


class StrictParser(HTTPRequestParser):
    """waitress's request parser, refusing the framing RFC 9112 says to refuse."""

    version_refused = False

    def parse_header(self, header_plus: bytes) -> None:
        super().parse_header(header_plus)
        if self.version not in SUPPORTED_VERSIONS:
            if self.version:
                self.version_refused = True
            raise ParsingError(f"HTTP/{self.version or '0.9'} is not supported; send HTTP/1.1")
        if "TRANSFER_ENCODING" in self.headers:  # left in place by waitress only for HTTP/1.0
            raise ParsingError("an HTTP/1.0 request may not carry Transfer-Encoding")
        if self.chunked and "CONTENT_LENGTH" in self.headers:
            raise ParsingError("a request may not carry both Content-Length and Transfer-Encoding")

    def received(self, data: bytes) -> int:
        consumed = super().received(data)
        if self.version_refused and self.error is not None and not isinstance(self.error, VersionNotSupported):
            self.error = VersionNotSupported(self.error.body)
        return consumed


class Channel(HTTPChannel):
    """A connection that remembers since when its current request has been arriving."""

    parser_class = StrictParser
    arriving_since: float | None = None

    def received(self, data: bytes) -> bool:
        if self.request is None and data:
            self.arriving_since = time.monotonic()
        result = super().received(data)
        if self.request is None:
            self.arriving_since = None
        return result

    def evictable_since(self) -> float | None:
        """Since when this connection has held a slot without a request to serve (None: it is busy)."""
        if self.requests or self.total_outbufs_len or self.will_close or self.close_when_flushed:
            return None
        if self.arriving_since is not None:
            return self.arriving_since
        return self.last_activity - time.time() + time.monotonic()


class Server(TcpWSGIServer):
    channel_class = Channel

    def maintenance(self, now: float) -> None:
        super().maintenance(now)
        cutoff = time.monotonic() - self.adj.channel_timeout
        for channel in list(self.active_channels.values()):
            since = getattr(channel, "arriving_since", None)
            if since is not None and since < cutoff and not channel.requests:
                channel.will_close = True

    def readable(self) -> bool:
        if self.accepting and len(self._map) >= self.adj.connection_limit:
            self._make_room()
        return super().readable()

    def _make_room(self) -> None:
        if any(c.will_close for c in self.active_channels.values()):
            return  # one is on its way out already
        oldest, since = None, None
        for channel in self.active_channels.values():
            started = channel.evictable_since() if isinstance(channel, Channel) else None
            if started is not None and (since is None or started < since):
                oldest, since = channel, started
        if oldest is not None:
            oldest.will_close = True


class GrowingDispatcher(ThreadedTaskDispatcher):
    """waitress's thread pool, started with one thread and grown (up to `most`) when a task finds none idle.

    Starting all threads up front is most of what a server costs to start on a busy machine.
    """

    def __init__(self, most: int) -> None:
        super().__init__()
        self.most = most

    def add_task(self, task: Any) -> None:
        with self.lock:
            self.queue.append(task)
            self.queue_cv.notify()
            running = len(self.threads) - self.stop_count
            grow = running - self.active_count < len(self.queue) and running < self.most and self.stop_count == 0
        if grow:
            self.set_thread_count(running + 1)


def create_server(app: Any, *, map: dict, sockets: list[socket.socket], **adjustments: Any) -> Server:
    """A waitress server on an already bound and listening socket, with the rules above."""
    adj = Adjustments(sockets=sockets, **adjustments)
    dispatcher = GrowingDispatcher(adj.threads)
    dispatcher.set_thread_count(1)
    (sock,) = sockets
    return Server(
        app,
        map,
        True,
        sock,
        dispatcher=dispatcher,
        adj=adj,
        bind_socket=False,
        sockinfo=(sock.family, sock.type, sock.proto, sock.getsockname()),
    )
