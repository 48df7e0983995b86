"""refresh_payment, the admin action and zentov_pay_sync: trust of unsigned answers, locks, per-payment errors."""

from __future__ import annotations

import io
import threading
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from django.db import connection

from conftest import callback_body, post_callback
from zentov_pay_django import PaymentError, refresh_payment, start_payment
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

GOOD = {"order_id": "ord_1", "amount": "10.5", "pay_status": 1, "pay_status_text": "paid"}


@pytest.mark.django_db
@pytest.mark.parametrize(
    "answer, problem",
    [
        ({"pay_status": 1}, "names order '', not 'ord_1'"),
        ({"refund_status": 1}, "names order '', not 'ord_1'"),
        ({**GOOD, "order_id": "ord_2"}, "names order 'ord_2'"),
        ({**GOOD, "amount": ""}, "amount '' is not a decimal amount"),
        ({**GOOD, "amount": "10.51"}, "amount '10.51' differs"),
        ({**GOOD, "pay_status": 7}, "unknown status codes: pay_status 7"),
        ({**GOOD, "settle_status": 2}, "unknown status codes"),
        ({**GOOD, "pay_status": 0, "refund_status": 1}, "unknown status codes"),  # refunded, never paid
        ({**GOOD, "settle_status": 1, "settle_amount": "lots"}, "settle_amount 'lots'"),
    ],
    ids=["pay-status-only", "refund-status-only", "other-order", "no-amount", "other-amount", "unknown-pay-status",
         "unknown-settle-status", "refunded-unpaid", "bad-settle-amount"],
)
def test_an_answer_that_does_not_name_this_payment_moves_nothing(scripted, signals, caplog, answer, problem,
                                                                 django_capture_on_commit_callbacks):
    payment = Payment.objects.create(order_id="ord_1", amount=Decimal("10.5"), currency="CNY")
    scripted.answer_json({"data": answer})
    with django_capture_on_commit_callbacks(execute=True), pytest.raises(PaymentError, match="refused") as caught:
        refresh_payment(payment)
    assert problem in caught.value.reason
    assert Payment.objects.get().state == "pending" and signals == [] and not PaymentEvent.objects.exists()
    assert any(r.levelname == "WARNING" and problem in r.getMessage() for r in caplog.records)


@pytest.mark.django_db
def test_an_answer_naming_this_payment_moves_it(scripted, signals, django_capture_on_commit_callbacks):
    payment = Payment.objects.create(order_id="ord_1", amount=Decimal("10.50"), currency="CNY")
    scripted.answer_json({"data": {**GOOD, "settle_status": 1, "settle_status_text": "done", "settle_amount": "9"}})
    with django_capture_on_commit_callbacks(execute=True):
        assert refresh_payment(payment) is True
    assert (payment.state, payment.settle_amount, payment.settle_status_text) == ("settled", Decimal("9"), "done")
    assert [name for name, *_ in signals] == ["paid", "settled"]


@pytest.mark.django_db(transaction=True)
def test_refreshes_racing_callbacks_take_the_same_lock(service, keys, signals):
    """On SQLite a refresh that read before it locked failed with "database is locked" beside a callback."""
    from django.test import Client

    payments = [start_payment(Decimal("3"), "CNY", "artist@example.com") for _ in range(3)]
    for payment in payments:
        service.pay(payment.order_id)
    keys(service.community_key, service.sponsor_key)
    jobs = []
    for payment in payments:
        body = callback_body(order_id=payment.order_id, amount="3", notify_id=f"{payment.order_id}-x")
        jobs += [lambda p=payment: refresh_payment(p),
                 lambda b=body: post_callback(Client(), b, service.sponsor_key).status_code]
    barrier = threading.Barrier(len(jobs))
    results: list[object] = [None] * len(jobs)

    def run(i):
        try:
            barrier.wait(timeout=30)
            results[i] = jobs[i]()
        except Exception as exc:
            results[i] = exc
        finally:
            connection.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [r for r in results if isinstance(r, Exception)] == []
    assert set(Payment.objects.values_list("state", flat=True)) == {"paid"}
    assert sorted(name for name, *_ in signals) == ["paid"] * 3


class HeldLock:
    """Another connection holding a payment's lock until released (SQLite: the whole database)."""

    def __init__(self, payment):
        from django.db import connections

        self.connection = connections.create_connection("default")
        self.connection.set_autocommit(False)
        with self.connection.cursor() as cursor:
            if self.connection.vendor == "sqlite":
                cursor.execute(f'UPDATE "{Payment._meta.db_table}" SET id = id WHERE id = %s', [payment.pk])
            else:
                cursor.execute(f'SELECT id FROM "{Payment._meta.db_table}" WHERE id = %s FOR UPDATE', [payment.pk])
        # This test's own connection gives up on a held lock at once instead of waiting.
        with connection.cursor() as cursor:
            cursor.execute("PRAGMA busy_timeout = 0" if connection.vendor == "sqlite" else "SET lock_timeout = 1")

    def release(self):
        self.connection.rollback()
        self.connection.close()
        with connection.cursor() as cursor:
            cursor.execute("PRAGMA busy_timeout = 20000" if connection.vendor == "sqlite" else "SET lock_timeout = 0")


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("through", ["sync", "admin"])
def test_a_database_error_on_one_payment_is_reported_and_the_rest_go_on(service, admin_user, through):
    from django.test import Client

    stuck, other = (start_payment(Decimal("4"), "CNY", "artist@example.com") for _ in range(2))
    for payment in (stuck, other):
        service.pay(payment.order_id)
    admin = Client()
    admin.force_login(admin_user)
    # SQLite locks the whole file: there both payments are stuck, and both are reported.
    failing = [stuck] if connection.vendor == "postgresql" else [stuck, other]
    held = HeldLock(stuck)
    try:
        if through == "sync":
            err = io.StringIO()
            with pytest.raises(CommandError, match=f"{len(failing)} payment"):
                call_command("zentov_pay_sync", stdout=io.StringIO(), stderr=err)
            text = err.getvalue()
        else:
            page = admin.post("/admin/zentov_pay_django/payment/", {
                "action": "refresh_from_service", "_selected_action": [stuck.pk, other.pk]}, follow=True)
            assert page.status_code == 200
            text = page.content.decode()
            assert f"{2 - len(failing)} payment(s) moved on, 0 unchanged." in text
    finally:
        held.release()
    assert text.count("database error: OperationalError") == len(failing)
    expected = {stuck.pk: "pending", other.pk: "paid" if len(failing) == 1 else "pending"}
    assert dict(Payment.objects.values_list("pk", "state")) == expected


@pytest.mark.django_db
def test_sync_reconciles_every_payment_not_final(service, signals, django_capture_on_commit_callbacks):
    paid, settled = (start_payment(Decimal("5"), "CNY", "artist@example.com") for _ in range(2))
    for payment in (paid, settled):
        service.pay(payment.order_id)
        refresh_payment(payment)
    service.settle(settled.order_id)
    service.refund(paid.order_id)  # the refund and the settlement callbacks were lost
    with django_capture_on_commit_callbacks(execute=True):
        call_command("zentov_pay_sync", stdout=io.StringIO())
    assert dict(Payment.objects.values_list("pk", "state")) == {paid.pk: "refunded", settled.pk: "settled"}


@pytest.mark.django_db
@pytest.mark.parametrize("appears_through", ["start_payment", "sync"])
def test_a_callback_before_its_payment_is_applied_when_the_payment_appears(client, scripted, signals, appears_through,
                                                                           django_capture_on_commit_callbacks):
    body = callback_body(order_id="ord_early", amount="2")
    assert post_callback(client, body).status_code == 503
    assert CallbackReceipt.objects.get().outcome == "unmatched"
    with django_capture_on_commit_callbacks(execute=True):
        if appears_through == "start_payment":
            scripted.answer_json({"data": {"order_id": "ord_early", "pay_url": "http://127.0.0.1/pay/ord_early"}})
            payment = start_payment(Decimal("2"), "CNY", "artist@example.com")
        else:
            payment = Payment.objects.create(order_id="ord_early", amount=Decimal("2"), currency="CNY")
            scripted.answer_json({"data": {"order_id": "ord_early", "amount": "2", "pay_status": 0}})
            call_command("zentov_pay_sync", stdout=io.StringIO())
    payment.refresh_from_db()
    assert payment.state == "paid"
    receipt = CallbackReceipt.objects.get()
    assert (receipt.outcome, receipt.payment_id) == ("applied", payment.pk)
    assert signals == [("paid", "ord_early", "paid")]
    assert post_callback(client, body).status_code == 200  # the service's retry
    assert CallbackReceipt.objects.order_by("id").last().outcome == "duplicate"
