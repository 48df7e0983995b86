"""The shop's pages and its notify URL, against callbacks and service answers that once broke it.

Run with: python manage.py test shop
"""

import json
import os
import socket
import tempfile
import threading
from decimal import Decimal
from pathlib import Path
from unittest import mock

from django.test import TestCase, override_settings
from zentov_pay_django.models import CallbackReceipt, Payment
from zentov_pay_sandbox.testing import callback_headers, make_callback

from .models import Order

SPONSOR_KEY = "sk_shop_tests"
GENERIC_ERROR = "We could not open the payment. Please try again in a moment."  # all the payer sees


class CannedService:
    """A service on 127.0.0.1 that answers every request with the same raw bytes."""

    def __init__(self, reply: bytes) -> None:
        self.reply = reply
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    # The whole request, body included: closing with unread
                    # bytes would reset the connection before the reply is read.
                    data = b""
                    while b"\r\n\r\n" not in data:
                        data += conn.recv(65536) or b"\r\n\r\n"
                    head, _, body = data.partition(b"\r\n\r\n")
                    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length:")), 0)
                    while len(body) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        body += chunk
                    conn.sendall(self.reply)
                except OSError:
                    pass


def ok_reply(payload) -> bytes:
    body = json.dumps(payload).encode()
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


class ShopTests(TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.working_space = tempfile.TemporaryDirectory()
        Path(cls.working_space.name, "auth_key.py").write_text(
            f'COMMUNITY_KEY = "ck_shop_tests"\nSPONSOR_KEY = "{SPONSOR_KEY}"\n'
        )
        cls.enterClassContext(override_settings(WORKING_SPACE=cls.working_space.name))
        cls.addClassCleanup(cls.working_space.cleanup)

    def setUp(self):
        # An order being opened right now: saved, its create_payment not answered yet.
        self.opening = Payment.objects.create(amount=Decimal("10.50"), currency="CNY")
        self.paid_for = Payment.objects.create(amount=Decimal("10.50"), currency="CNY", order_id="ord_test")
        Order.objects.create(product="Poster", payment=self.opening)
        Order.objects.create(product="Poster", payment=self.paid_for)

    def notify(self, body: str):
        return self.client.post("/zentov/notify/", body, content_type="application/json",
                                headers=callback_headers(body, SPONSOR_KEY))

    def states(self):
        return sorted(Payment.objects.values_list("state", flat=True))

    def test_a_signed_callback_without_a_string_order_id_marks_nothing_paid(self):
        for body in ('{"status":"paid","amount":"10.5","notify_id":"x-1"}',
                     '{"status":"paid","order_id":7,"amount":"10.5","notify_id":"x-1"}'):
            with self.subTest(body):
                self.assertEqual(self.notify(body).status_code, 400)
                self.assertEqual(self.states(), ["pending", "pending"])
        self.assertEqual(CallbackReceipt.objects.filter(outcome="refused").count(), 2)

    def test_a_settle_amount_that_is_no_number_is_refused_and_the_home_page_still_loads(self):
        for settle_amount in ("abc", "Infinity", "1e99999"):
            with self.subTest(settle_amount):
                body, _ = make_callback(SPONSOR_KEY, order_id="ord_test", status="settled", amount="10.5",
                                        settle_amount=settle_amount)
                self.assertEqual(self.notify(body).status_code, 400)
                self.assertEqual(self.client.get("/").status_code, 200)
        self.assertEqual(self.states(), ["pending", "pending"])

    def buy(self, reply: bytes):
        service = CannedService(reply)
        self.addCleanup(service.sock.close)
        with mock.patch.dict(os.environ, {"ZENTOV_PAY_BASE_URL": service.url}):
            return self.client.post("/buy/")

    def test_a_create_reply_without_a_string_order_id_shows_the_error_page_every_time(self):
        reply = ok_reply({"data": {"order_id": 12345, "pay_url": "http://127.0.0.1:1/pay/12345"}})
        for _ in range(2):  # the second one must not trip over the first one's empty id
            with self.assertLogs("shop.views", "WARNING") as logged:
                response = self.buy(reply)
            self.assertEqual(response.status_code, 502)
            self.assertContains(response, GENERIC_ERROR, status_code=502)
            self.assertNotContains(response, "order_id", status_code=502)
            self.assertIn("has no order_id", logged.output[0])
        failed = Payment.objects.filter(state="failed")
        self.assertEqual([p.order_id for p in failed], [None, None])

    def test_a_reply_cut_short_shows_the_error_page_and_fails_the_order(self):
        reply = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{"data":'
        with self.assertLogs("shop.views", "WARNING") as logged:
            response = self.buy(reply)
        self.assertContains(response, GENERIC_ERROR, status_code=502)
        self.assertNotContains(response, "IncompleteRead", status_code=502)
        self.assertIn("IncompleteRead", logged.output[0])
        order = Order.objects.select_related("payment").latest("created_at")
        self.assertEqual((order.payment.state, order.payment.order_id), ("failed", None))
        self.assertEqual(self.client.get(f"/orders/{order.public_id}/").status_code, 200)

    def test_a_paid_callback_shows_on_the_order_page(self):
        body, _ = make_callback(SPONSOR_KEY, order_id="ord_test", status="paid", amount="10.5")
        with self.captureOnCommitCallbacks(execute=True):
            self.assertEqual(self.notify(body).status_code, 200)
        order = Order.objects.get(payment=self.paid_for)
        page = self.client.get(f"/orders/{order.public_id}/")  # the service box says it cannot be asked
        self.assertContains(page, "Thank you! Your order is paid.")
