"""What a new shop meets first: errors that say where and what to do, the recipient, its own order, the base URL."""

from __future__ import annotations

import pathlib
import socket
from decimal import Decimal

import pytest
from django.contrib.auth.models import User
from django.contrib.sessions.models import Session
from django.core.checks import run_checks
from django.utils import timezone

from zentov_pay_django import PaymentError, refresh_payment, start_payment
from zentov_pay_django.client import reset_client
from zentov_pay_django.models import Payment

pytestmark = pytest.mark.django_db


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize(
    "where, source",
    [("setting", "ZENTOV_PAY['BASE_URL']"), ("environment", "the environment variable ZENTOV_PAY_BASE_URL")],
)
def test_a_connection_failure_names_the_url_and_the_setting_that_chose_it(keys, settings, monkeypatch, where,
                                                                          source):
    base_url = f"http://127.0.0.1:{free_port()}"  # nothing listens there
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", base_url if where == "environment" else "http://127.0.0.1:9")
    if where == "setting":
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": base_url}
    expected = f"nothing answers at {base_url}/"
    with pytest.raises(PaymentError) as started:
        start_payment(Decimal("3"), "CNY", pay_mode="direct")
    with pytest.raises(PaymentError) as refreshed:
        refresh_payment(Payment.objects.create(order_id="ord_u", amount=Decimal("3"), currency="CNY"))
    for reason in (started.value.reason, refreshed.value.reason):
        assert expected in reason and f"the address comes from {source}" in reason
        assert "zentov-sandbox serve" in reason and "URLError" not in reason
    assert isinstance(started.value.__cause__, ConnectionError)
    assert isinstance(started.value.__cause__.__cause__, OSError)


@pytest.mark.parametrize(
    "working_space, folder, why",
    [
        (None, "{cwd}", "settings.WORKING_SPACE is not set"),
        ("{tmp}/secrest", "{tmp}/secrest", "the folder settings.WORKING_SPACE names"),  # misspelled
        (pathlib.Path("secrets"), "{cwd}", "settings.WORKING_SPACE is a PosixPath, not a str"),
    ],
    ids=["unset", "misspelled", "a-path"],
)
def test_credential_messages_name_the_folder_the_setting_and_the_fix(settings, monkeypatch, tmp_path, working_space,
                                                                      folder, why):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("IS_LAN", raising=False)
    settings.ZENTOV_PAY = {"NOTIFY_URL": "https://shop.example/zentov/notify/"}  # keys from auth_key.py
    if working_space is None:
        del settings.WORKING_SPACE
    else:
        settings.WORKING_SPACE = working_space.format(tmp=tmp_path) if isinstance(working_space, str) else working_space
    reset_client()
    folder = folder.format(cwd=tmp_path, tmp=tmp_path)
    with pytest.raises(PaymentError) as caught:
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    warning = next(m for m in run_checks() if m.id == "zentov_pay_django.W001")
    for text in (caught.value.reason, warning.msg):
        assert f"cannot read auth_key.py in {folder} (" in text and why in text
        assert "WORKING_SPACE" in text and "COMMUNITY_KEY_ENV" in text  # the two ways to fix it
        assert "manually" not in text and "pass community_key" not in text
    reset_client()


@pytest.mark.parametrize(
    "recipient, mode, error",
    [
        ("", "split", "pay_mode='direct' for a plain shop"),
        ("  ", "split", "recipient_account, the seller's account"),
        (None, "direct", None),  # a plain shop: no recipient at all
        ("seller@example.com", "split", None),  # a marketplace
    ],
    ids=["split-without-recipient", "split-blank-recipient", "direct", "split"],
)
def test_the_recipient_is_asked_for_only_where_it_is_paid(service, recipient, mode, error):
    args = () if recipient is None else (recipient,)
    if error:
        with pytest.raises(ValueError, match=error):
            start_payment(Decimal("4"), "CNY", *args, pay_mode=mode)
        assert not Payment.objects.exists()
        return
    payment = start_payment(Decimal("4"), "CNY", *args, pay_mode=mode)
    assert service.order(payment.order_id)["pay_mode"] == mode


def _session() -> Session:
    return Session.objects.create(session_key="k" * 32, session_data="", expire_date=timezone.now())


@pytest.mark.parametrize("make", [lambda: User.objects.create(username="buyer"), _session], ids=["int-pk", "str-pk"])
def test_a_payment_points_at_the_shops_own_object(service, make):
    order, other = make(), User.objects.create(username="other")
    first = start_payment(Decimal("2"), "CNY", pay_mode="direct", for_object=order)
    second = start_payment(Decimal("3"), "CNY", pay_mode="direct", for_object=order)
    start_payment(Decimal("4"), "CNY", pay_mode="direct", for_object=other)
    start_payment(Decimal("5"), "CNY", pay_mode="direct")
    assert list(Payment.objects.for_object(order)) == [second, first]
    assert Payment.objects.get(pk=first.pk).for_object == order
    assert list(Payment.objects.filter(state="pending").for_object(other).values_list("amount", flat=True)) == [4]
    with pytest.raises(TypeError, match="saved model instance"):
        start_payment(Decimal("2"), "CNY", pay_mode="direct", for_object=User(username="unsaved"))
    with pytest.raises(TypeError, match="saved model instance"):
        start_payment(Decimal("2"), "CNY", pay_mode="direct", for_object="order-1")  # type: ignore[arg-type]


def test_a_missing_notify_url_is_a_payment_error_and_a_check_warning(keys, settings):
    settings.ZENTOV_PAY = {k: v for k, v in settings.ZENTOV_PAY.items() if k != "NOTIFY_URL"}
    with pytest.raises(PaymentError, match=r"ZENTOV_PAY\['NOTIFY_URL'\] is not set: set it in settings.py") as caught:
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    assert Payment.objects.get(pk=caught.value.payment.pk).state == "failed"
    assert "zentov_pay_django.W006" in [m.id for m in run_checks()]


@pytest.mark.parametrize("where", ["setting", "environment"])
@pytest.mark.parametrize("slash", ["", "/"], ids=["no-slash", "slash"])
def test_a_trailing_slash_on_the_base_url_is_fine(service, settings, monkeypatch, where, slash):
    base_url = service.base_url + slash
    if where == "setting":
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", "http://127.0.0.1:9")
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": base_url}
    else:
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", base_url)
    assert [m.id for m in run_checks() if m.id == "zentov_pay_django.E003"] == []
    payment = start_payment(Decimal("6"), "CNY", pay_mode="direct")
    service.pay(payment.order_id)
    assert refresh_payment(payment) and payment.state == "paid"


def test_the_migrations_match_the_models():
    from django.core.management import call_command

    call_command("makemigrations", "zentov_pay_django", check=True, dry_run=True, verbosity=0)
