"""The example Django shop (examples/django_shop/run.py) in a child process, driven over HTTP.

The shop process also runs the payment stand-in, so the tests reach the stand-in
through its /_sandbox/ endpoints and read the shop's SQLite database directly.
Everything listens on 127.0.0.1 only.
"""

from __future__ import annotations

import http.cookiejar
import json
import os
import queue
import re
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SHOP_DIR = REPO / "examples" / "django_shop"
ARTIFACTS = REPO / "artifacts" / "browser"
SHOP_TIMEOUT = 5.0  # the shop's socket timeout for its calls to the payment service


def wait_for(what: str, check, timeout: float = 120.0, interval: float = 0.05):
    """Polls `check` until it returns something truthy; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Shop:
    """`python examples/django_shop/run.py --port 0` as a developer starts it."""

    def __init__(self, workdir: Path) -> None:
        self.data_dir = workdir / "data"
        env = {k: v for k, v in os.environ.items() if k not in ("ZENTOV_PAY_BASE_URL", "DJANGO_SETTINGS_MODULE")}
        env.update(ZENTOV_PAY_TIMEOUT=str(SHOP_TIMEOUT), PYTHONUNBUFFERED="1")
        self.log_path = workdir / "shop.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, str(SHOP_DIR / "run.py"), "--port", "0", "--data-dir", str(self.data_dir)],
                stdout=subprocess.PIPE,
                stderr=log,
                stdin=subprocess.DEVNULL,
                text=True,
                env=env,
            )
        lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True).start()
        seen: list[str] = []
        deadline = time.monotonic() + 180
        while not seen or seen[-1] != "Press Ctrl+C to stop.":
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"the shop did not start: {seen}\n{self.log_path.read_text()[-3000:]}")
            try:
                seen.append(lines.get(timeout=0.2).rstrip("\n"))
            except queue.Empty:
                pass
        text = "\n".join(seen)
        self.url = re.search(r"^Shop running at (http://127\.0\.0\.1:\d+/)$", text, re.M).group(1)
        self.sandbox_url = re.search(r"^Payment stand-in at (http://127\.0\.0\.1:\d+) ", text, re.M).group(1)
        self.dashboard_url = re.search(r"^Stand-in dashboard at (\S+)$", text, re.M).group(1)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)

    # -- the stand-in's tools --------------------------------------------------

    def api(self, method: str, path: str, payload: dict | None = None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.sandbox_url + path, data=data, method=method)
        request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())["data"]

    def set_faults(self, **faults) -> None:
        self.api("POST", "/_sandbox/faults", faults)

    def reset_faults(self) -> None:
        self.api("DELETE", "/_sandbox/faults")

    def deliveries(self, order_id: str) -> list[dict]:
        return self.api("GET", "/_sandbox/deliveries?order_id=" + urllib.parse.quote(order_id))

    def wait_delivered(self, order_id: str, count: int, timeout: float = 120.0) -> list[dict]:
        """Waits until the order has `count` deliveries, none of them pending."""

        def done():
            deliveries = self.deliveries(order_id)
            if len(deliveries) == count and all(d["state"] != "pending" for d in deliveries):
                return deliveries
            return None

        return wait_for(f"{count} finished deliveries of {order_id}", done, timeout, 0.1)

    # -- the shop --------------------------------------------------------------

    def buy(self) -> tuple[int, str, str]:
        """Buy as a browser without JavaScript would: (status, Location, body)."""
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar), _NoRedirect)
        opener.open(self.url, timeout=10).read()
        token = next(c.value for c in jar if c.name == "csrftoken")
        form = urllib.parse.urlencode({"csrfmiddlewaretoken": token}).encode()
        try:
            with opener.open(self.url + "buy/", data=form, timeout=15) as response:
                return response.status, response.headers.get("Location", ""), response.read().decode()
        except urllib.error.HTTPError as exc:
            return exc.code, exc.headers.get("Location", ""), exc.read().decode()

    def _query(self, sql: str, args: tuple = ()) -> list[dict]:
        db = sqlite3.connect(f"file:{self.data_dir / 'shop.sqlite3'}?mode=ro", uri=True, timeout=10)
        try:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute(sql, args)]
        finally:
            db.close()

    # The shop's payments are zentov_pay_django's; columns named as the shop's pages name them.
    _PAYMENT = ("SELECT state AS status, order_id AS payment_order_id, amount, settle_amount, reason, paid_at"
                " FROM zentov_pay_django_payment")

    def order(self, payment_order_id: str) -> dict:
        (row,) = self._query(self._PAYMENT + " WHERE order_id = ?", (payment_order_id,))
        return row

    def latest_order(self) -> dict:
        return self._query(self._PAYMENT + " ORDER BY id DESC LIMIT 1")[0]

    def notifications(self, payment_order_id: str) -> list[tuple]:
        """(notify_id, status, outcome) of every verified callback the shop received for the order."""
        rows = self._query(
            "SELECT notify_id, status, outcome FROM zentov_pay_django_callbackreceipt"
            " WHERE order_id = ? AND verified ORDER BY id",
            (payment_order_id,),
        )
        return [(r["notify_id"], r["status"], r["outcome"]) for r in rows]
