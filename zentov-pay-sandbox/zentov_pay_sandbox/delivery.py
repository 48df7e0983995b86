"""Sends the signed callbacks, retrying with backoff; the queue lives in SQLite (:mod:`.outbox`).

Each attempt has one deadline for the whole exchange (connect, send, answer), not
a timeout per read, so a receiver that trickles its answer a byte at a time is cut
off like one that says nothing; stopping waits for an attempt in flight until its
deadline at most.
"""

from __future__ import annotations

import http.client
import logging
import socket
import threading
import time
from typing import NamedTuple

from .checks import request_target, web_url_error
from .faults import Mark, split_marks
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
    at most TICK seconds after its deadline.
    """

    TICK = 0.25

    def __init__(self) -> None:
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
                now = time.monotonic()
                for sock, deadline in list(self._socks.items()):
                    if deadline <= now:
                        _shut(sock)
                        self._cut.add(sock)
                        del self._socks[sock]
                nearest = min(self._socks.values(), default=now + self.TICK)
                self._cond.wait(max(0.0, min(nearest - now, self.TICK)))


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:  # already closed by the other side
        pass


def post_callback(url: str, body: bytes, signature: str, timeout: float, deadlines: Deadlines | None = None) -> Attempt:
    """One POST of a callback, within `timeout` seconds in all.

    Redirects are not followed: a callback must reach the URL the merchant gave.
    A path or query beyond ASCII goes percent-encoded as UTF-8, as a browser sends it.
    """
    why = web_url_error(url)
    if why is not None:
        return Attempt(None, f"cannot send to {url!r}: {why}", "", final=True)
    scheme, port, host, target = request_target(url)
    connection_class = http.client.HTTPSConnection if scheme == "https" else http.client.HTTPConnection
    started = time.monotonic()
    conn = connection_class(host, port, timeout=timeout)
    watched = None
    try:
        conn.connect()
        if deadlines is not None:
            watched = conn.sock
            deadlines.watch(watched, started + timeout)
        conn.request(
            "POST",
            target,
            body=body,
            headers={"Content-Type": "application/json", SIGNATURE_HEADER: signature, "User-Agent": USER_AGENT},
        )
        response = conn.getresponse()
        snippet = response.read(4096)[:500].decode("utf-8", "replace")
        if watched is not None and deadlines.release(watched):
            return Attempt(None, f"no whole answer within {timeout:g} s", "")
        return Attempt(response.status, "", snippet)
    except (OSError, http.client.HTTPException, ValueError) as exc:
        if watched is not None and deadlines.release(watched):
            return Attempt(None, f"no whole answer within {timeout:g} s", "")
        return Attempt(None, f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__, "")
    finally:
        if watched is not None:
            deadlines.release(watched)
        conn.close()


class DeliveryWorker:
    """Sender threads that claim due deliveries themselves and send them; one of them also closes expired orders.

    A change wakes one idle sender, which claims and sends at once (no hand-over
    between threads on the way out); senders are started as work needs them, up
    to `senders`. Deliveries claimed but not sent when the worker stops are
    handed back, so a restart sends them.
    """

    def __init__(self, service: Service, senders: int = SENDERS) -> None:
        self.service = service
        self.outbox = service.outbox
        self.poll_interval = 0.25 if service.settings.fast_retries else 1.0
        self._most = senders
        self._cond = threading.Condition()
        self._generation = 0  # bumped by every wake(), so that no wake-up is lost between a claim and a wait
        self._idle = 0
        self._threads: list[threading.Thread] = []
        self._stopping = False
        self._next_sweep = 0.0
        self._deadlines = Deadlines()

    def wake(self) -> None:
        with self._cond:
            self._generation += 1
            if self._idle == 0 and len(self._threads) < self._most and not self._stopping:
                self._start_sender()
            self._cond.notify()

    def ensure_running(self) -> None:
        """Starts a sender if none runs yet (one that watches the clock for retries and expiries)."""
        if not self._threads:
            with self._cond:
                if not self._threads and not self._stopping:
                    self._start_sender()

    def start(self) -> None:
        """Hands back claims left by a stop or a crash; a sender starts now only if there is work waiting.

        Otherwise the first change (an order created or moved on) starts one.
        """
        self.outbox.release_claims()
        if self.outbox.next_due() is not None or self.service.has_pending_expiry():
            self.wake()

    def _start_sender(self) -> None:
        thread = threading.Thread(target=self._run, name=f"zentov-callback-{len(self._threads) + 1}", daemon=True)
        self._threads.append(thread)
        self._idle += 1  # counted idle until it has looked for work
        thread.start()

    def stop(self) -> None:
        """Ends the worker: an attempt in flight gets until its deadline (the callback timeout), no longer.

        One cut at its deadline is not recorded; its delivery goes out again at the next start.
        """
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
            threads = list(self._threads)
        for thread in threads:
            thread.join()
        self._deadlines.close()
        self.outbox.release_claims()

    def _run(self) -> None:
        while True:
            with self._cond:
                if self._stopping:
                    return
                seen = self._generation
                self._idle -= 1
            delivery, wait = None, self.poll_interval
            try:
                self._sweep_when_due()
                claimed = self.outbox.claim_due(limit=1)
                if claimed:
                    delivery = claimed[0]
                else:
                    due = self.outbox.next_due()
                    if due is not None:
                        wait = max(0.0, min(wait, due - time.time()))
            except Exception:  # keep the sender alive whatever one pass hit
                log.exception("callback worker pass failed")
            if delivery is not None:
                self._send(delivery)
                with self._cond:
                    self._idle += 1
                continue  # more may be due
            with self._cond:
                self._idle += 1
                if seen == self._generation and not self._stopping:
                    self._cond.wait(wait)

    def _sweep_when_due(self) -> None:
        now = time.monotonic()
        with self._cond:
            if now < self._next_sweep:
                return
            self._next_sweep = now + self.poll_interval
        self.service.sweep_expired()

    def _send(self, delivery: dict) -> None:
        try:
            self._attempt(delivery)
        except Exception:  # never leave a delivery claimed by a sender that failed
            log.exception("callback %s to %s: the attempt failed unexpectedly", delivery["order_id"], delivery["url"])
            if not self._stopping:
                try:
                    self.outbox.record_attempt(delivery["id"], time.time(), None, "the sandbox failed to send it", "")
                except Exception:
                    log.exception("could not record a callback attempt")

    def _attempt(self, delivery: dict) -> None:
        body, signature = bytes(delivery["body"]), delivery["signature"]
        if Mark.BAD_SIGNATURE in split_marks(delivery["fault"]) and delivery["attempts"] == 0:
            signature = wrong_signature(body)
        started = time.time()
        attempt = post_callback(
            delivery["url"], body, signature, self.service.settings.callback_timeout, self._deadlines
        )
        if self._stopping and attempt.http_status is None:
            return  # cut by stop(): the claim is handed back and the callback goes at the next start
        state = self.outbox.record_attempt(delivery["id"], started, *attempt)
        result = f"HTTP {attempt.http_status}" if attempt.http_status is not None else attempt.error
        logger = log.warning if state == "failed" else log.info
        logger(
            "callback %s %s -> %s: %s (attempt %d, %s)",
            delivery["order_id"],
            delivery["status"],
            delivery["url"],
            result,
            delivery["attempts"] + 1,
            state,
        )
