"""Sends the signed callbacks, retrying with backoff; the queue lives in SQLite (:mod:`.outbox`).

Each attempt has one deadline for the whole exchange (connect, send, answer), not
a timeout per read, so a receiver that trickles its answer a byte at a time is cut
off like one that says nothing; stopping waits for an attempt in flight until its
deadline at most.
"""

from __future__ import annotations

import http.client
import ipaddress
import logging
import math
import socket
import threading
import time
from typing import NamedTuple

from .checks import request_target, web_url_error
from .clock import SYSTEM_CLOCK, Clock
from .faults import Mark, split_marks
from .outbox import DeliveryState
from .service import Service
from .signing import SIGNATURE_HEADER, wrong_signature

log = logging.getLogger("zentov_pay_sandbox")

USER_AGENT = "zentov-pay-sandbox"
SENDERS = 8


class Attempt(NamedTuple):
    http_status: int | None
    error: str
    response: str
    final: bool = False
    """No retry can mend it (the URL cannot be sent to)."""


class Deadlines:
    """Shuts down the socket of each attempt that outlives its deadline, from one thread.

    A blocked read then returns at once, however the receiver trickles its bytes.
    The thread looks at least every TICK seconds and is not woken for each new
    socket (that would cost every callback a thread switch), so a socket is cut
    at most TICK seconds after its deadline. Deadlines are read on the
    sandbox's clock.
    """

    TICK = 0.25

    def __init__(self, clock: Clock) -> None:
        self.clock = clock
        self._cond = threading.Condition()
        self._socks: dict[socket.socket, float] = {}
        self._cut: set[socket.socket] = set()
        self._closed = False
        self._thread: threading.Thread | None = None

    def watch(self, sock: socket.socket, deadline: float) -> None:
        with self._cond:
            if self._closed:
                _shut(sock)
                self._cut.add(sock)
                return
            self._socks[sock] = deadline
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="zentov-callback-deadlines", daemon=True)
                self._thread.start()

    def release(self, sock: socket.socket) -> bool:
        """Stops watching; whether the socket was cut (its deadline passed, or the worker stopped)."""
        with self._cond:
            self._socks.pop(sock, None)
            if sock in self._cut:
                self._cut.discard(sock)
                return True
            return False

    def close(self) -> None:
        """Cuts every watched socket now, and any watched from now on."""
        with self._cond:
            self._closed = True
            for sock in self._socks:
                _shut(sock)
                self._cut.add(sock)
            self._socks.clear()
            self._cond.notify()

    def _run(self) -> None:
        with self._cond:
            while not self._closed:
                now = self.clock.monotonic()
                for sock, deadline in list(self._socks.items()):
                    if deadline <= now:
                        _shut(sock)
                        self._cut.add(sock)
                        del self._socks[sock]
                nearest = min(self._socks.values(), default=now + self.TICK)
                self._cond.wait(max(0.0, min(nearest - now, self.TICK)))  # real seconds: a manual clock is read again


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:  # already closed by the other side
        pass


class LookupTimeout(OSError):
    """The receiver's host name was not looked up within the attempt's deadline."""


def _look_up(host: str, port: int, seconds: float, limit: float) -> list[tuple]:
    """The addresses of `host`, looked up within `seconds` (what is left of the attempt's `limit`).

    An address needs no lookup. A name is looked up in a thread of its own,
    so that a resolver that hangs (an offline machine asked for a name it
    does not know) costs the attempt its deadline and no more; the thread
    ends by itself when the resolver answers, and touches nothing of ours.
    """
    try:
        ipaddress.ip_address(host)
    except ValueError:
        pass
    else:
        return socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_NUMERICHOST)
    answer: list = []
    done = threading.Event()

    def look() -> None:
        try:
            answer.append(socket.getaddrinfo(host, port, type=socket.SOCK_STREAM))
        except OSError as exc:
            answer.append(exc)
        done.set()

    threading.Thread(target=look, name="zentov-callback-lookup", daemon=True).start()
    if not done.wait(max(0.0, seconds)):
        raise LookupTimeout(f"the name {host} was not looked up within the attempt's {limit:g} s")
    if isinstance(answer[0], OSError):
        raise answer[0]
    return answer[0]


def _connect_to(addresses: list[tuple], timeout: float | None) -> socket.socket:
    """A socket connected to the first of `addresses` that accepts, as socket.create_connection does."""
    error: OSError | None = None
    for family, kind, proto, _, address in addresses:
        sock = socket.socket(family, kind, proto)
        try:
            sock.settimeout(timeout)
            sock.connect(address)
            return sock
        except OSError as exc:
            sock.close()
            error = exc
    raise error or OSError("the name has no address")


def post_callback(
    url: str,
    body: bytes,
    signature: str,
    timeout: float,
    deadlines: Deadlines | None = None,
    clock: Clock = SYSTEM_CLOCK,
) -> Attempt:
    """One POST of a callback, within `timeout` seconds in all, the name lookup included.

    Redirects are not followed: a callback must reach the URL the merchant gave.
    A path or query beyond ASCII goes percent-encoded as UTF-8, as a browser sends it.
    """
    why = web_url_error(url)
    if why is not None:
        return Attempt(None, f"cannot send to {url!r}: {why}", "", final=True)
    scheme, port, host, target = request_target(url)
    secure = scheme == "https"
    connection_class = http.client.HTTPSConnection if secure else http.client.HTTPConnection
    started = clock.monotonic()
    deadline = started + timeout
    conn = connection_class(host, port, timeout=timeout)
    watched: list[socket.socket] = []

    def connect(address: tuple, seconds: float | None, source: object = None) -> socket.socket:
        # http.client opens its socket through this attribute: the addresses come
        # from a lookup bounded by the deadline, and the socket is watched from the
        # moment it exists, so that a TLS handshake cannot outlive the deadline either.
        addresses = _look_up(host, conn.port, deadline - clock.monotonic(), timeout)
        sock = _connect_to(addresses, max(0.001, deadline - clock.monotonic()))
        if deadlines is not None:
            deadlines.watch(sock, deadline)
            watched.append(sock)
        return sock

    conn._create_connection = connect
    try:
        conn.connect()
        if deadlines is not None and watched and conn.sock is not watched[0]:  # wrapped in TLS
            deadlines.release(watched[0])
            deadlines.watch(conn.sock, deadline)
            watched[0] = conn.sock
        conn.request(
            "POST",
            target,
            body=body,
            headers={"Content-Type": "application/json", SIGNATURE_HEADER: signature, "User-Agent": USER_AGENT},
        )
        response = conn.getresponse()
        snippet = response.read(4096)[:500].decode("utf-8", "replace")
        if watched and deadlines.release(watched[0]):
            return Attempt(None, f"no whole answer within {timeout:g} s", "")
        return Attempt(response.status, "", snippet)
    except (OSError, http.client.HTTPException, ValueError) as exc:
        if watched and deadlines.release(watched[0]):
            return Attempt(None, f"no whole answer within {timeout:g} s", "")
        return Attempt(None, f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__, "")
    finally:
        if watched:
            deadlines.release(watched[0])
        conn.close()


class DeliveryWorker:
    """Sender threads that claim due deliveries themselves and send them; they also close expired orders.

    A change wakes one idle sender, which claims and sends at once (no hand-over
    between threads on the way out); senders are started as work needs them, up
    to `senders`. An idle sender sleeps until the next thing that can happen
    (a claimable delivery comes due, an order expires) or until it is woken: with
    retries waiting it uses no CPU. Claims are made in the name of the sandbox
    (the outbox's owner); those not sent when the worker stops are handed back,
    so a restart sends them.
    """

    STOP_MARGIN = 1.0
    """Seconds stop() allows beyond the callback timeout for senders to wind up."""

    def __init__(self, service: Service, senders: int = SENDERS) -> None:
        self.service = service
        self.outbox = service.outbox
        self.clock = service.clock
        self._most = senders
        self._cond = threading.Condition()
        self._generation = 0  # bumped by every wake(), so that no wake-up is lost between a claim and a wait
        self._idle = 0
        self._threads: list[threading.Thread] = []
        self._stopping = False
        self._next_look: float | None = None  # when a sleeping sender looks again (inf: only when woken; None: unknown)
        self._deadlines = Deadlines(self.clock)
        self.passes = 0
        """Passes made looking for work, for whoever checks that an idle worker does not spin."""

    def wake(self) -> None:
        with self._cond:
            self._generation += 1
            self._next_look = None
            if self._idle == 0 and len(self._threads) < self._most and not self._stopping:
                self._start_sender()
            self._cond.notify()

    def expiry_ahead(self, at: float) -> None:
        """An order will expire at `at`: wakes a sender only if none would look by then.

        Orders are created far more often than a sender's plans change (each
        expires later than the ones before), so most creations wake nobody.
        """
        with self._cond:
            if self._next_look is not None and self._next_look <= at:
                return
        self.wake()

    def start(self) -> None:
        """Starts watching; a sender starts now only if there is work or an expiry waiting.

        Otherwise the first change (an order created or moved on) starts one.
        """
        self.clock.subscribe(self.wake)
        if self.outbox.next_due() is not None or self.service.next_expiry() is not None:
            self.wake()

    def _start_sender(self) -> None:
        thread = threading.Thread(target=self._run, name=f"zentov-callback-{len(self._threads) + 1}", daemon=True)
        self._threads.append(thread)
        self._idle += 1  # counted idle until it has looked for work
        thread.start()

    def stop(self) -> None:
        """Ends the worker: an attempt in flight gets until its deadline (the callback timeout), no longer.

        Returns within the callback timeout and STOP_MARGIN, whatever a sender
        is doing. One cut at stop is not recorded; its delivery is handed back
        and goes out again at the next start.
        """
        self.clock.unsubscribe(self.wake)
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
            threads = list(self._threads)
        # Real seconds: how long stopping may take, whatever clock the sandbox runs on.
        until = time.monotonic() + self.service.settings.callback_timeout + self.STOP_MARGIN
        for thread in threads:
            thread.join(max(0.0, until - time.monotonic()))
        self._deadlines.close()
        for thread in threads:
            thread.join(self.STOP_MARGIN)
        self.outbox.release_claims()

    def _run(self) -> None:
        while True:
            with self._cond:
                if self._stopping:
                    return
                seen = self._generation
                self._idle -= 1
                self.passes += 1
                self._next_look = None  # this pass may read the times before a change commits
            delivery, wake_at = None, None
            try:
                self.service.sweep_expired()
                claimed, more = self.outbox.claim_due(limit=1)
                if claimed:
                    delivery = claimed[0]
                    if more:
                        self.wake()  # another sender takes the next, while this one sends
                else:
                    times = [t for t in (self.outbox.next_due(), self.service.next_expiry()) if t is not None]
                    wake_at = min(times, default=None)
            except Exception:  # keep the sender alive whatever one pass hit
                if self._stopping:
                    return
                log.exception("callback worker pass failed")
                wake_at = self.clock.time() + 1.0  # look again later rather than fail in a loop
            if delivery is not None:
                self._send(delivery)
                with self._cond:
                    self._idle += 1
                continue  # more may be due
            with self._cond:
                self._idle += 1
                if seen == self._generation and not self._stopping:
                    look = math.inf if wake_at is None else wake_at
                    self._next_look = look if self._next_look is None else min(self._next_look, look)
                    self.clock.wait(self._cond, None if wake_at is None else wake_at - self.clock.time())

    def _send(self, delivery: dict) -> None:
        try:
            self._attempt(delivery)
        except Exception:  # never leave a delivery claimed by a sender that failed
            if self._stopping:
                return  # the claim is handed back by stop()
            log.exception("callback %s to %s: the attempt failed unexpectedly", delivery["order_id"], delivery["url"])
            try:
                self.outbox.record_attempt(delivery["id"], self.clock.time(), None, "the sandbox failed to send it", "")
            except Exception:
                log.exception("could not record a callback attempt")

    def _attempt(self, delivery: dict) -> None:
        body, signature = bytes(delivery["body"]), delivery["signature"]
        if Mark.BAD_SIGNATURE in split_marks(delivery["fault"]) and delivery["attempts"] == 0:
            signature = wrong_signature(body)
        started = self.clock.time()
        attempt = post_callback(
            delivery["url"], body, signature, self.service.settings.callback_timeout, self._deadlines, self.clock
        )
        if self._stopping and attempt.http_status is None:
            return  # cut by stop(): the claim is handed back and the callback goes at the next start
        state = self.outbox.record_attempt(delivery["id"], started, *attempt)
        result = f"HTTP {attempt.http_status}" if attempt.http_status is not None else attempt.error
        logger = log.warning if state == DeliveryState.FAILED else log.info
        logger(
            "callback %s %s -> %s: %s (attempt %d, %s)",
            delivery["order_id"],
            delivery["status"],
            delivery["url"],
            result,
            delivery["attempts"] + 1,
            state,
        )
