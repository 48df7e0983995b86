"""Unit tests of the notify view, with callbacks signed the way the service signs them.

Run with: python manage.py test shop
"""

import tempfile
from decimal import Decimal
from pathlib import Path

from django.test import TestCase, override_settings
from django.urls import reverse
from zentov_pay_sandbox.testing import make_callback

from . import payments
from .models import Order, PaymentNotification

SPONSOR_KEY = "sk_shop_tests"


class NotifyViewTests(TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.working_space = tempfile.TemporaryDirectory()
        Path(cls.working_space.name, "auth_key.py").write_text(
            f'COMMUNITY_KEY = "ck_shop_tests"\nSPONSOR_KEY = "{SPONSOR_KEY}"\n'
        )
        cls.enterClassContext(override_settings(WORKING_SPACE=cls.working_space.name))
        payments._client = None  # built again from this WORKING_SPACE

    @classmethod
    def tearDownClass(cls):
        payments._client = None
        super().tearDownClass()
        cls.working_space.cleanup()

    def setUp(self):
        self.order = Order.objects.create(
            product="Poster", amount=Decimal("10.50"), currency="CNY", payment_order_id="ord_test"
        )

    def send(self, status, n, sponsor_key=SPONSOR_KEY, **fields):
        fields = {"order_id": "ord_test", "notify_id": f"ord_test-{n}", **fields}
        body, headers = make_callback(sponsor_key, status=status, **fields)
        return self.client.post(reverse("shop:notify"), body, content_type="application/json", headers=headers)

    def test_a_repeated_callback_changes_the_order_once(self):
        for _ in range(2):
            self.assertEqual(self.send("paid", 1).status_code, 200)
        self.order.refresh_from_db()
        self.assertEqual(self.order.status, "paid")
        (note,) = PaymentNotification.objects.all()
        self.assertEqual((note.applied, note.times_received), (True, 2))

    def test_a_late_callback_does_not_move_the_order_back(self):
        self.send("settled", 2, settle_amount="9.45")
        self.assertEqual(self.send("paid", 1).status_code, 200)  # held up on the way, it arrives second
        self.order.refresh_from_db()
        self.assertEqual((self.order.status, self.order.settle_amount), ("settled", Decimal("9.45")))
        self.assertIsNotNone(self.order.paid_at)
        self.assertEqual(
            list(PaymentNotification.objects.values_list("status", "applied")), [("settled", True), ("paid", False)]
        )

    def test_refused_callbacks_change_nothing(self):
        cases = [
            ("signed with another key", {"sponsor_key": "sk_someone_else"}, 400),
            ("another amount", {"amount": "1"}, 400),
            ("an unknown order", {"order_id": "ord_unknown"}, 404),
        ]
        for label, change, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.send("paid", 1, **change).status_code, expected)
        self.order.refresh_from_db()
        self.assertEqual(self.order.status, "pending")
        self.assertFalse(PaymentNotification.objects.exists())
