"""A scripted service on 127.0.0.1 whose answers can be held back, as a slow service's are."""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WAIT = 60  # seconds a step may take on a loaded machine; each wait ends as soon as its condition holds
PENDING = {"order_id": "ord_t", "amount": "10.5", "pay_status": 0, "pay_status_text": "unpaid"}


class HeldService:
    """The service on 127.0.0.1: query_order (GET) answers ``answer``, create_payment (POST) a new order.

    ``answer["order_id"] = None`` names the order asked about.
    Each request is recorded as it arrives; ``hold("GET")`` keeps requests of that
    method waiting until ``release("GET")``, as a slow service does.
    """

    def __init__(self) -> None:
        self.answer = dict(PENDING)
        self.requests: list[tuple[str, str]] = []  # (method, order id asked about)
        self.gates = {"GET": threading.Event(), "POST": threading.Event()}
        for gate in self.gates.values():
            gate.set()
        self.changed = threading.Condition()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self, method: str, payload: dict) -> None:
                with service.changed:
                    service.requests.append((method, parse_qs(urlsplit(self.path).query).get("order_id", [""])[0]))
                    service.changed.notify_all()
                service.gates[method].wait(WAIT)
                body = json.dumps({"data": payload}).encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the app gave up waiting

            def do_GET(self):
                asked = parse_qs(urlsplit(self.path).query).get("order_id", [""])[0]
                self._handle("GET", {**service.answer, "order_id": service.answer["order_id"] or asked})

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                order_id = f"ord_new{len(service.requests)}"
                self._handle("POST", {"order_id": order_id, "pay_url": f"http://127.0.0.1/pay/{order_id}"})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self, method: str) -> None:
        self.gates[method].clear()

    def release(self, method: str) -> None:
        self.gates[method].set()

    def asked(self, method: str = "GET") -> list[str]:
        with self.changed:
            return [order_id for m, order_id in self.requests if m == method]

    def wait_for(self, method: str, count: int) -> None:
        with self.changed:
            assert self.changed.wait_for(lambda: len([1 for m, _ in self.requests if m == method]) >= count, WAIT)

    def close(self) -> None:
        for gate in self.gates.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()
