"""Sends the signed callbacks, retrying with backoff; the queue lives in SQLite."""

from __future__ import annotations

import http.client
import logging
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

from .outbox import fault_marks
from .service import Service
from .signing import SIGNATURE_HEADER, wrong_signature

log = logging.getLogger("zentov_pay_sandbox")

USER_AGENT = "zentov-pay-sandbox"


def post_callback(url: str, body: bytes, signature: str, timeout: float) -> tuple[int | None, str, str]:
    """One POST of a callback. Returns (HTTP status or None, error text, start of the response body).

    Redirects are not followed: a callback must reach the URL the merchant gave.
    """
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as exc:
        return None, f"bad URL: {exc}", ""
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return None, f"bad URL: {url!r}", ""
    connection_class = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    conn = connection_class(parts.hostname, port, timeout=timeout)
    try:
        conn.request(
            "POST",
            path,
            body=body,
            headers={
                "Content-Type": "application/json",
                SIGNATURE_HEADER: signature,
                "User-Agent": USER_AGENT,
            },
        )
        response = conn.getresponse()
        snippet = response.read(4096)[:500].decode("utf-8", "replace")
        return response.status, "", snippet
    except (OSError, http.client.HTTPException) as exc:
        return None, f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__, ""
    finally:
        conn.close()


class DeliveryWorker:
    """A scheduler thread that claims due deliveries and a small pool that sends them.

    It also closes pending orders whose time is up. Deliveries claimed but not
    sent when the worker stops are handed back, so a restart sends them.
    """

    def __init__(self, service: Service, senders: int = 8) -> None:
        self.service = service
        self.outbox = service.outbox
        self.poll_interval = 0.25 if service.settings.fast_retries else 1.0
        self._senders = senders
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._pool: ThreadPoolExecutor | None = None

    def wake(self) -> None:
        self._wake.set()

    def start(self) -> None:
        self.outbox.release_claims()
        self._pool = ThreadPoolExecutor(self._senders, thread_name_prefix="zentov-callback")
        self._thread = threading.Thread(target=self._run, name="zentov-delivery", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(timeout=30)
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
        self.outbox.release_claims()

    def _run(self) -> None:
        while not self._stop.is_set():
            self._wake.clear()
            wait = self.poll_interval
            try:
                self.service.sweep_expired()
                for delivery in self.outbox.claim_due(limit=self._senders):
                    try:
                        self._pool.submit(self._send, delivery)
                    except RuntimeError:  # the pool is shutting down; the claim is released by stop()
                        break
                due = self.outbox.next_due()
                if due is not None:
                    wait = max(0.0, min(wait, due - time.time()))
            except Exception:  # keep the worker alive whatever one pass hit
                log.exception("callback worker pass failed")
            self._wake.wait(wait)

    def _send(self, delivery: dict) -> None:
        body, signature = bytes(delivery["body"]), delivery["signature"]
        if "bad-signature" in fault_marks(delivery["fault"]) and delivery["attempts"] == 0:
            signature = wrong_signature(body)
        started = time.time()
        status, error, response = post_callback(
            delivery["url"], body, signature, self.service.settings.callback_timeout
        )
        try:
            state = self.outbox.record_attempt(delivery["id"], started, status, error, response)
        except Exception:
            log.exception("could not record a callback attempt")
            return
        result = f"HTTP {status}" if status is not None else error
        log.info(
            "callback %s %s -> %s: %s (attempt %d, %s)",
            delivery["order_id"],
            delivery["status"],
            delivery["url"],
            result,
            delivery["attempts"] + 1,
            state,
        )
        self._wake.set()
