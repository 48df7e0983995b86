"""A user's own tests: they only ask for the `zentov_sandbox` fixture, which comes from the installed package."""

import json
import queue
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import zentov_pay

from zentov_pay_sandbox.testing import sign_callback


@pytest.fixture
def notify_url():
    """A notify endpoint on 127.0.0.1 that keeps what arrives in a queue."""
    arrived = queue.Queue()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            arrived.put((body.decode("utf-8"), self.headers["X-Zentov-Signature"]))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/notify", arrived
    server.shutdown()
    server.server_close()


def test_pay_and_verify_the_callback(zentov_sandbox, notify_url):
    url, arrived = notify_url
    client = zentov_pay.Client(zentov_sandbox.community_key, zentov_sandbox.sponsor_key)
    payment = client.create_payment(12.5, "EUR", "artist@example.com", url)
    zentov_sandbox.pay(payment.order_id)

    body, signature = arrived.get(timeout=10)
    assert signature == sign_callback(body, zentov_sandbox.sponsor_key)
    assert client.verify_callback(body, signature)["status"] == "paid"
    assert json.loads(body)["order_id"] == payment.order_id
    assert client.query_order(payment.order_id).pay_status == 1


@pytest.mark.zentov_sandbox(faults={"api_error": True}, expire_after=0)
def test_the_marker_configures_the_sandbox(zentov_sandbox):
    assert zentov_sandbox.settings.expire_after == 0
    client = zentov_pay.Client(zentov_sandbox.community_key, zentov_sandbox.sponsor_key)
    with pytest.raises(RuntimeError, match=r"^HTTP 500: "):
        client.create_payment(1, "EUR", "artist@example.com", "http://127.0.0.1:9/notify")


def test_each_test_gets_a_fresh_sandbox(zentov_sandbox, tmp_path):
    assert zentov_sandbox.orders() == []
    assert zentov_sandbox.db.endswith("sandbox.sqlite3") and "zentov-sandbox" in zentov_sandbox.db
