"""The development loop: a test's stand-in wins over the settings, and every failure says where the call went."""

from __future__ import annotations

import os
from decimal import Decimal

import pytest

from zentov_pay_django import PaymentError, refresh_payment, start_payment
from zentov_pay_django.models import Payment


@pytest.fixture
def developers_stand_in(sandbox, settings):
    """The stand-in a developer runs beside the shop, named in settings.py as the development setting says."""
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": sandbox.base_url}
    return sandbox


@pytest.mark.django_db
def test_a_tests_stand_in_gets_the_calls_whatever_the_settings_say(zentov_sandbox, developers_stand_in, keys):
    assert os.environ["ZENTOV_PAY_SANDBOX_URL"] == zentov_sandbox.base_url  # the fixture's, while it runs
    keys(zentov_sandbox.community_key, zentov_sandbox.sponsor_key)
    payment = start_payment(Decimal("3"), "CNY", pay_mode="direct")
    assert payment.order_id is not None
    zentov_sandbox.pay(payment.order_id)  # an order of the test's stand-in, not the developer's
    assert refresh_payment(payment) and payment.state == "paid"


@pytest.mark.django_db
@pytest.mark.parametrize("address", ["http://10.0.0.1:8765", "https://pay.zentov.com", "127.0.0.1:8765"])
def test_a_tests_stand_in_is_on_this_machine_or_nothing_is_sent(developers_stand_in, keys, monkeypatch, address):
    keys(developers_stand_in.community_key, developers_stand_in.sponsor_key)
    monkeypatch.setenv("ZENTOV_PAY_SANDBOX_URL", address)
    before = developers_stand_in.orders()
    with pytest.raises(PaymentError, match=f"ZENTOV_PAY_SANDBOX_URL .*{address!s}") as caught:
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    assert caught.value.payment.state == "failed" and caught.value.payment.order_id is None
    assert developers_stand_in.orders() == before
    with pytest.raises(PaymentError, match="ZENTOV_PAY_SANDBOX_URL"):
        refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))


@pytest.mark.django_db
@pytest.mark.parametrize(
    "where, source",
    [
        ("env", "the environment variable ZENTOV_PAY_BASE_URL"),
        ("setting", "ZENTOV_PAY['BASE_URL']"),
        ("sandbox", "the environment variable ZENTOV_PAY_SANDBOX_URL (the stand-in's pytest fixture sets it"),
    ],
)
def test_what_the_service_refuses_names_the_url_and_the_setting(sandbox, keys, settings, monkeypatch, where,
                                                                source):
    keys("sandbox_nobody_knows", "sk_unit_tests")  # stand-in keys this stand-in answers 401 to: unknown
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL", raising=False)
    if where == "env":
        monkeypatch.setenv("ZENTOV_PAY_BASE_URL", sandbox.base_url)
    elif where == "setting":
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": sandbox.base_url + "/"}
    else:
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": "https://pay.example"}
        monkeypatch.setenv("ZENTOV_PAY_SANDBOX_URL", sandbox.base_url)
    with pytest.raises(PaymentError) as caught:
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    reason = caught.value.reason
    assert reason.startswith("HTTP 401: ")
    assert f"(from {sandbox.base_url}/alipayment/sponsor/pay/; the address comes from {source}" in reason
    with pytest.raises(PaymentError) as caught:
        refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))
    assert caught.value.reason.startswith("query_order failed: HTTP 401: ") and source in caught.value.reason


@pytest.mark.django_db
def test_a_refusal_too_long_to_keep_still_says_where_it_came_from(scripted):
    scripted.reply = (b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100006\r\n\r\n<html>" + b"x" * 100_000)
    with pytest.raises(PaymentError) as caught:
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    assert caught.value.reason.startswith("HTTP 502: <html>xxx")
    assert caught.value.reason.endswith(f"(from {scripted.base_url}/alipayment/sponsor/pay/; the address comes"
                                        " from the environment variable ZENTOV_PAY_BASE_URL)")


@pytest.mark.django_db
def test_live_keys_never_go_to_a_tests_stand_in(sandbox, keys, monkeypatch):
    """Left set by accident where the live keys are in use, the test's address sends nothing, and check says so."""
    from django.core.checks import run_checks

    keys("ck_live_0123", "sk_live_4567")
    monkeypatch.setenv("ZENTOV_PAY_SANDBOX_URL", sandbox.base_url)
    before = sandbox.orders()
    with pytest.raises(PaymentError, match="keys in use are not the stand-in's: live keys never go to it"):
        start_payment(Decimal("1"), "CNY", pay_mode="direct")
    with pytest.raises(PaymentError, match="live keys never go to it"):
        refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))
    assert sandbox.orders() == before
    assert "zentov_pay_django.E014" in {m.id for m in run_checks()}


@pytest.mark.django_db
def test_no_message_carries_the_requests_query(sandbox, keys, settings, monkeypatch):
    """The query of a request carries the community key, a nonce and a signature: http.client quotes it in some
    errors (a base URL with a space), and no reason, stored or shown, may."""
    keys(sandbox.community_key, sandbox.sponsor_key)
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL", raising=False)
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "BASE_URL": sandbox.base_url + "/a b"}
    with pytest.raises(PaymentError) as caught:
        refresh_payment(Payment(order_id="ord_1", amount=Decimal("1"), currency="CNY"))
    reason = caught.value.reason
    assert "InvalidURL" in reason and "/a b/alipayment/sponsor/order-status/" in reason
    for secret in ("community_key=", "nonce=", "signature=", sandbox.community_key):
        assert secret not in reason


@pytest.mark.parametrize("value", ["http://127.0.0.1:1/a b", "http://127.0.0.1:1/\x00", " http://127.0.0.1:1"])
def test_a_tests_stand_in_address_with_white_space_or_control_characters_is_refused(value):
    from zentov_pay_django.transport import sandbox_url_problem

    assert "not an http(s) URL" in sandbox_url_problem(value)
