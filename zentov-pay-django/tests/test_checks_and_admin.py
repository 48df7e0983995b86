"""manage.py check, the admin's refresh action and the zentov_pay_sync command."""

from __future__ import annotations

import io
import pathlib
from decimal import Decimal

import pytest
from asgiref.sync import sync_to_async
from django.db import connections
from django.core.checks import run_checks
from django.core.management import call_command
from django.core.management.base import CommandError

from zentov_pay_django import arefresh_payment, start_payment
from zentov_pay_django.models import CallbackReceipt, Payment

ENV_KEYS = {"COMMUNITY_KEY_ENV": "ZENTOV_TEST_COMMUNITY_KEY", "SPONSOR_KEY_ENV": "ZENTOV_TEST_SPONSOR_KEY"}
NOTIFY = {"NOTIFY_URL": "https://shop.example/zentov/notify/"}


def our_checks() -> list[str]:
    return sorted(m.id for m in run_checks() if m.id and m.id.startswith("zentov_pay_django."))


@pytest.mark.parametrize(
    "zentov_pay, extra, base_url, expected",
    [
        ({**NOTIFY, **ENV_KEYS}, {}, None, []),
        ({**NOTIFY}, {}, None, ["zentov_pay_django.W001"]),  # no auth_key.py in the current folder
        ({**NOTIFY}, {"WORKING_SPACE": "AUTH"}, None, []),
        ({**NOTIFY}, {"WORKING_SPACE": pathlib.Path("AUTH")}, None, ["zentov_pay_django.W001", "zentov_pay_django.W002"]),
        ({**NOTIFY, **ENV_KEYS}, {}, "127.0.0.1:8765", ["zentov_pay_django.E003"]),
        ({**NOTIFY, **ENV_KEYS}, {}, "ftp://127.0.0.1", ["zentov_pay_django.E003"]),
        ({**NOTIFY, **ENV_KEYS}, {"ROOT_URLCONF": "urls_without_app"}, None, ["zentov_pay_django.E004"]),
        ({**ENV_KEYS}, {}, None, ["zentov_pay_django.W006"]),
        ({**ENV_KEYS, "NOTIFY_URL": "/zentov/notify/"}, {}, None, ["zentov_pay_django.E007"]),
        ({**ENV_KEYS, "NOTIFY_URL": "https://shop.example/hooks/"}, {}, None, ["zentov_pay_django.W008"]),
        ({**NOTIFY, "COMMUNITY_KEY_ENV": "A"}, {}, None, ["zentov_pay_django.E005"]),
        ({**NOTIFY, "SIGNATURE": "X"}, {}, None, ["zentov_pay_django.E005"]),
    ],
    ids=["fine", "no-credentials", "auth-key-file", "working-space-path", "base-url-no-scheme", "base-url-ftp",
         "urls-missing", "no-notify-url", "notify-url-relative", "notify-url-elsewhere", "one-env-name",
         "unknown-key"],
)
def test_system_checks(keys, settings, monkeypatch, tmp_path, zentov_pay, extra, base_url, expected):
    (tmp_path / "auth").mkdir()
    (tmp_path / "auth" / "auth_key.py").write_text('COMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"\n')
    monkeypatch.chdir(tmp_path)  # Client() without WORKING_SPACE looks here: no auth_key.py
    settings.ZENTOV_PAY = zentov_pay
    for name, value in extra.items():
        if name == "WORKING_SPACE":
            value = str(tmp_path / "auth") if isinstance(value, str) else tmp_path / "auth"
        setattr(settings, name, value)
    if base_url is None:
        monkeypatch.delenv("ZENTOV_PAY_BASE_URL", raising=False)
    else:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", base_url)
    assert our_checks() == expected


def test_missing_credentials_do_not_stop_commands(keys, settings, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    settings.ZENTOV_PAY = NOTIFY
    call_command("check", stdout=io.StringIO(), stderr=io.StringIO())  # warnings only
    with pytest.raises(Exception, match="W001"):
        call_command("check", fail_level="WARNING", stdout=io.StringIO(), stderr=io.StringIO())


@pytest.mark.django_db
def test_sync_moves_pending_payments_forward_once(service, signals, django_capture_on_commit_callbacks):
    paid, waiting = (start_payment(Decimal("4.5"), "CNY", "artist@example.com") for _ in range(2))
    service.pay(paid.order_id)
    Payment.objects.create(amount=Decimal("1"), currency="CNY", state="failed")  # never opened: not asked
    out = io.StringIO()
    with django_capture_on_commit_callbacks(execute=True):
        call_command("zentov_pay_sync", stdout=out)
        call_command("zentov_pay_sync", stdout=out)
    assert out.getvalue().splitlines() == [
        f"{paid.order_id}: paid",
        "2 pending payment(s) checked, 1 moved on, 0 could not be asked",
        "1 pending payment(s) checked, 0 moved on, 0 could not be asked",
    ]
    paid.refresh_from_db()
    assert (paid.state, paid.pay_status, paid.pay_status_text, paid.paid_at is not None) == ("paid", 1, "paid", True)
    assert [name for name, *_ in signals] == ["paid"]

    service.set_faults(api_error=True)
    with pytest.raises(CommandError, match="1 payment"):
        call_command("zentov_pay_sync", stdout=io.StringIO(), stderr=io.StringIO())
    assert Payment.objects.get(pk=waiting.pk).state == "pending"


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
