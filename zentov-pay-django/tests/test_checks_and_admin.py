"""manage.py check beyond its table (test_checks), the admin's actions and the zentov_pay_sync command."""

from __future__ import annotations

import io
from decimal import Decimal

import pytest
from asgiref.sync import sync_to_async
from django.db import connections
from django.core.checks import run_checks
from django.core.management import call_command
from django.core.management.base import CommandError, SystemCheckError

from zentov_pay_django import arefresh_payment, start_payment
from zentov_pay_django.models import CallbackReceipt, Payment

ENV_KEYS = {"COMMUNITY_KEY_ENV": "ZENTOV_TEST_COMMUNITY_KEY", "SPONSOR_KEY_ENV": "ZENTOV_TEST_SPONSOR_KEY"}
NOTIFY = {"NOTIFY_URL": "https://shop.example/zentov/notify/"}


def test_missing_credentials_do_not_stop_commands_but_stop_a_deploy(keys, settings, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    settings.ZENTOV_PAY = NOTIFY
    call_command("check", stdout=io.StringIO(), stderr=io.StringIO())  # warnings only
    with pytest.raises(Exception, match="W001"):
        call_command("check", fail_level="WARNING", stdout=io.StringIO(), stderr=io.StringIO())
    with pytest.raises(SystemCheckError, match="E010"):  # what the README advises before going live
        call_command("check", deploy=True, stdout=io.StringIO(), stderr=io.StringIO())


@pytest.mark.parametrize("written", ["https://shop.example/zentov/notify", "https://shop.example/notify/"])
def test_a_notify_url_off_the_notify_view_is_an_error_with_the_exact_fix(keys, settings, written):
    settings.ZENTOV_PAY = {**ENV_KEYS, "NOTIFY_URL": written}
    [error] = [m for m in run_checks() if m.id == "zentov_pay_django.E008"]
    assert error.is_serious() and error.hint == "Set ZENTOV_PAY['NOTIFY_URL'] = 'https://shop.example/zentov/notify/'."


@pytest.mark.django_db
def test_sync_moves_payments_forward_once(service, signals, django_capture_on_commit_callbacks):
    paid, waiting = (start_payment(Decimal("4.5"), "CNY", "artist@example.com") for _ in range(2))
    service.pay(paid.order_id)
    Payment.objects.create(amount=Decimal("1"), currency="CNY", state="failed")  # never opened: not asked
    out = io.StringIO()
    with django_capture_on_commit_callbacks(execute=True):
        call_command("zentov_pay_sync", stdout=out)
        call_command("zentov_pay_sync", stdout=out)
    assert out.getvalue().splitlines() == [
        f"{paid.order_id}: paid",
        "2 payment(s) checked, 1 moved on, 0 could not be refreshed",
        "1 event(s) delivered, 0 still undelivered",  # in a test's transaction the commit comes only at the end
        "2 payment(s) checked, 0 moved on, 0 could not be refreshed",  # paid is not final: asked again
    ]
    paid.refresh_from_db()
    assert (paid.state, paid.pay_status, paid.pay_status_text, paid.paid_at is not None) == ("paid", 1, "paid", True)
    assert [name for name, *_ in signals] == ["paid"]

    service.set_faults(api_error=True)
    with pytest.raises(CommandError, match="2 payment"):
        call_command("zentov_pay_sync", stdout=io.StringIO(), stderr=io.StringIO())
    assert Payment.objects.get(pk=waiting.pk).state == "pending"
    assert Payment.objects.get(pk=paid.pk).state == "paid"


@pytest.mark.django_db
def test_admin_lists_filters_and_refreshes(service, admin_client, signals, django_capture_on_commit_callbacks):
    payment = start_payment(Decimal("10.5"), "CNY", "artist@example.com")
    service.pay(payment.order_id)
    service.settle(payment.order_id)
    CallbackReceipt.objects.create(body=b"\xff\xfe not utf-8", signature="abc", detail="the body is not UTF-8")
    with django_capture_on_commit_callbacks(execute=True):
        response = admin_client.post("/admin/zentov_pay_django/payment/", {
            "action": "refresh_from_service", "_selected_action": [payment.pk]}, follow=True)
    assert "1 payment(s) moved on, 0 unchanged." in response.content.decode()
    payment.refresh_from_db()
    assert (payment.state, payment.settle_amount, payment.settle_status_text) == ("settled", Decimal("9.45"), "settled")
    assert [name for name, *_ in signals] == ["paid", "settled"]

    for url in (f"/admin/zentov_pay_django/payment/?state__exact=settled&q={payment.order_id}",
                f"/admin/zentov_pay_django/payment/{payment.pk}/change/",
                "/admin/zentov_pay_django/callbackreceipt/?outcome__exact=refused",
                f"/admin/zentov_pay_django/callbackreceipt/{CallbackReceipt.objects.get().pk}/change/"):
        page = admin_client.get(url)
        assert page.status_code == 200, url
    assert payment.order_id in admin_client.get(
        f"/admin/zentov_pay_django/payment/?q={payment.order_id}").content.decode()


@pytest.mark.django_db(transaction=True)
def test_arefresh_payment_in_an_event_loop(service):
    import asyncio

    payment = start_payment(Decimal("2"), "CNY", "artist@example.com")
    service.fail(payment.order_id)
    async def view():
        try:
            return await arefresh_payment(payment)
        finally:  # what Django does when a request ends
            await sync_to_async(connections.close_all)()

    assert asyncio.run(view()) is True
    assert (payment.state, payment.reason, payment.pay_status_text) == ("failed", "payer declined", "failed")


@pytest.mark.django_db
def test_the_admin_is_read_only_and_shows_amounts_as_written(admin_client, keys, client):
    from conftest import callback_body, post_callback
    from zentov_pay_django.models import PaymentEvent

    payment = Payment.objects.create(order_id="ord_test", amount=Decimal("10.50"), currency="CNY")
    post_callback(client, callback_body(amount="9"))  # an anomaly: a receipt and an event
    receipt, event = CallbackReceipt.objects.get(), PaymentEvent.objects.get()
    listing = admin_client.get("/admin/zentov_pay_django/payment/").content.decode()
    assert "10.5 CNY" in listing and "10.50000000" not in listing
    assert "delete_selected" not in listing
    for model, pk in (("payment", payment.pk), ("callbackreceipt", receipt.pk), ("paymentevent", event.pk)):
        base = f"/admin/zentov_pay_django/{model}/"
        assert admin_client.get(base + "add/").status_code == 403
        assert admin_client.get(f"{base}{pk}/delete/").status_code == 403
        assert admin_client.post(f"{base}{pk}/change/", {}).status_code == 403
        assert admin_client.get(f"{base}{pk}/change/").status_code == 200
    for query, shown in (("?anomalies=yes", True), ("?events=undelivered", False), ("?state__exact=pending", True)):
        page = admin_client.get(f"/admin/zentov_pay_django/payment/{query}").content.decode()
        assert ("ord_test" in page) == shown, query
    assert admin_client.get("/admin/zentov_pay_django/callbackreceipt/?outcome__exact=anomaly").status_code == 200
    assert admin_client.get("/admin/zentov_pay_django/paymentevent/?delivered_at__isempty=1").status_code == 200
    assert Payment.objects.count() == CallbackReceipt.objects.count() == PaymentEvent.objects.count() == 1


@pytest.mark.django_db
def test_pruning_keeps_what_is_recent_and_every_undelivered_event(settings):
    from datetime import timedelta

    from django.utils import timezone
    from zentov_pay_django.models import PaymentEvent

    payment = Payment.objects.create(order_id="ord_p", amount=Decimal("1"), currency="CNY")
    old = timezone.now() - timedelta(days=40)
    for age in (old, timezone.now()):
        receipt = CallbackReceipt.objects.create(body=b"x")
        CallbackReceipt.objects.filter(pk=receipt.pk).update(received_at=age)
        PaymentEvent.objects.create(payment=payment, kind="paid", created_at=age, delivered_at=age)
        PaymentEvent.objects.create(payment=payment, kind="anomaly", created_at=age)  # undelivered
    with pytest.raises(CommandError, match="--days"):
        call_command("zentov_pay_prune", stdout=io.StringIO())
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "RETENTION_DAYS": 30}
    out = io.StringIO()
    call_command("zentov_pay_prune", stdout=out)
    assert "pruned 1 receipt(s) and 1 delivered event(s) older than 30 days" in out.getvalue()
    assert CallbackReceipt.objects.count() == 1
    assert sorted(PaymentEvent.objects.values_list("kind", flat=True)) == ["anomaly", "anomaly", "paid"]
