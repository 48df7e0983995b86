"""waitress, with the stand-in's rules added where waitress lets a server add them (its parser, channel, error task and server classes).

Framing (RFC 9112): a request that carries both Content-Length and
Transfer-Encoding (any Transfer-Encoding line, whatever its value, even empty),
or Transfer-Encoding in HTTP/1.0, is answered 400 and its connection closed, so
nothing after its body is read as a further request; a version other than
HTTP/1.0 and 1.1 is answered 505 and closed.

Answers waitress makes itself (its 400, 413, 431, 501, 505, and 500 when the
app fails) carry the headers the app puts on each of its own answers, so that
none of them can be framed either.

Arrival: a request must arrive whole within the idle timeout from its first
byte, however its bytes trickle in (waitress's own timeout only sees silence).
When every connection is taken, the one whose request has been arriving the
longest (or that has sat idle the longest) is closed to make room, so a crowd of
slow connections cannot lock out the dashboard and the API.

Departure: a connection whose client takes no bytes of its answer for the idle
timeout is reset, its unsent bytes dropped; closing it politely would wait for
those bytes to leave, which they never do, and hold its slot for good.

Time: the connections' times (waitress's own included) are read from the
:class:`~.clock.Clock` the server is given, on its monotonic scale.
"""

from __future__ import annotations

import math
import select
import socket
import struct
from typing import Any

from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.parser import HTTPRequestParser, ParsingError, TransferEncodingNotImplemented
from waitress.server import TcpWSGIServer
from waitress.task import ErrorTask, ThreadedTaskDispatcher
from waitress.utilities import Error

from .clock import SYSTEM_CLOCK, Clock
from .web import SECURITY_HEADERS

SUPPORTED_VERSIONS = ("1.0", "1.1")


class VersionNotSupported(Error):
    code = 505
    reason = "HTTP Version Not Supported"


def field_names(header_plus: bytes) -> set[bytes]:
    """The names (in lower case) of the header fields in a request's header block, its start line left out.

    A line that begins with a space or a tab continues the field before it and
    names none; waitress reads the block the same way.
    """
    _, _, fields = header_plus.partition(b"\r\n")
    return {
        line.split(b":", 1)[0].strip(b" \t").lower()
        for line in fields.split(b"\r\n")
        if line and not line.startswith((b" ", b"\t"))
    }


class StrictParser(HTTPRequestParser):
    """waitress's request parser, refusing the framing RFC 9112 says to refuse."""

    version_refused = False

    def parse_header(self, header_plus: bytes) -> None:
        # waitress drops an empty Transfer-Encoding and keeps no trace of it under
        # HTTP/1.1, so whether both framings were sent is read off the raw block.
        names = field_names(header_plus)
        framed_twice = b"transfer-encoding" in names and b"content-length" in names
        try:
            super().parse_header(header_plus)
        except TransferEncodingNotImplemented:
            if not framed_twice:
                raise
            # a coding waitress does not know, beside a Content-Length: refused for the two framings
        if self.version not in SUPPORTED_VERSIONS:
            if self.version:
                self.version_refused = True
            raise ParsingError(f"HTTP/{self.version or '0.9'} is not supported; send HTTP/1.1")
        if "TRANSFER_ENCODING" in self.headers:  # left in place by waitress only for HTTP/1.0
            raise ParsingError("an HTTP/1.0 request may not carry Transfer-Encoding")
        if framed_twice:
            raise ParsingError("a request may not carry both Content-Length and Transfer-Encoding")

    def received(self, data: bytes) -> int:
        consumed = super().received(data)
        if self.version_refused and self.error is not None and not isinstance(self.error, VersionNotSupported):
            self.error = VersionNotSupported(self.error.body)
        return consumed


class FramedErrorTask(ErrorTask):
    """waitress's own error answer (400, 413, 431, 501, 505, or 500 when the app fails), with the app's security headers."""

    def execute(self) -> None:
        self.response_headers.extend(SECURITY_HEADERS.items())
        super().execute()


class Channel(HTTPChannel):
    """A connection that keeps its times on the server's clock and remembers since when its request has been arriving."""

    parser_class = StrictParser
    error_task_class = FramedErrorTask
    arriving_since: float | None = None
    _last_activity = 0.0

    @property
    def last_activity(self) -> float:
        """When waitress last saw bytes move on this connection (or a request end), on the server's clock."""
        return self._last_activity

    @last_activity.setter
    def last_activity(self, _stamp: float) -> None:
        # waitress stamps time.time() here, and only ever the present: the present is read off the clock instead.
        self._last_activity = self.server.clock.monotonic()

    def received(self, data: bytes) -> bool:
        if self.request is None and data:
            self.arriving_since = self.server.clock.monotonic()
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
        return self.last_activity

    def takes_bytes(self) -> bool:
        """Whether its socket would take bytes now, or is broken (the loop then closes it at its next turn)."""
        if self.socket is None:
            return True
        if hasattr(select, "poll"):
            poller = select.poll()
            poller.register(self.socket, select.POLLOUT)
            return bool(poller.poll(0))
        _, writable, broken = select.select([], [self.socket], [self.socket], 0)
        return bool(writable or broken)

    def stuck(self, cutoff: float) -> bool:
        """Whether it has bytes to send (or a close to make) that its socket will not take, with nothing moved since `cutoff`."""
        return bool(self.writable()) and self.last_activity < cutoff and not self.takes_bytes()

    def abort(self) -> None:
        """Gives the connection up with its unsent bytes: the loop closes it at its next turn, with a reset.

        The socket is shut rather than closed here, so that the loop, which may
        be in the middle of a turn, never polls a closed file descriptor; a shut
        socket polls as closed, and the close that follows sends the reset.
        """
        self.will_close = True
        if self.socket is None:
            return
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # broken already: the loop sees it closed all the same


class Server(TcpWSGIServer):
    """waitress's server, sweeping its connections on its clock and making room when every slot is taken."""

    channel_class = Channel
    # waitress's own sweep reads time.time() and never comes; readable() sweeps on the clock instead.
    next_channel_cleanup = math.inf
    next_sweep = -math.inf

    def __init__(self, *args: Any, clock: Clock = SYSTEM_CLOCK, **kwargs: Any) -> None:
        self.clock = clock
        super().__init__(*args, **kwargs)

    def readable(self) -> bool:
        now = self.clock.monotonic()
        if now >= self.next_sweep:
            self.next_sweep = now + self.adj.cleanup_interval
            self.maintenance(now)
        if self.accepting and len(self._map) >= self.adj.connection_limit:
            self._make_room()
        return super().readable()

    def maintenance(self, now: float) -> None:
        """Closes connections idle, arriving, or stuck for the idle timeout (`now` on the clock's monotonic scale).

        Stuck: it has an answer (or a close) its client has taken no byte of
        for that long. waitress marks such a connection to close, but the mark
        only acts once its socket takes bytes again, so it is reset instead.
        """
        super().maintenance(now)  # idle ones: waitress compares last_activity, on the same scale
        cutoff = now - self.adj.channel_timeout
        for channel in list(self.active_channels.values()):
            if not isinstance(channel, Channel):
                continue
            if channel.arriving_since is not None and channel.arriving_since < cutoff and not channel.requests:
                channel.will_close = True
            if channel.stuck(cutoff):
                channel.abort()

    def _make_room(self) -> None:
        channels = [c for c in self.active_channels.values() if isinstance(c, Channel)]
        # One marked to close whose socket takes bytes is gone at the loop's next turn and makes the room; one whose
        # socket takes none stays until maintenance gives it up, and makes none meanwhile.
        if any(c.will_close and c.takes_bytes() for c in channels):
            return
        oldest, since = None, None
        for channel in channels:
            started = channel.evictable_since()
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


def create_server(
    app: Any, *, map: dict, sockets: list[socket.socket], clock: Clock = SYSTEM_CLOCK, **adjustments: Any
) -> Server:
    """A waitress server on an already bound and listening socket, with the rules above, keeping time on `clock`."""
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
        clock=clock,
    )
