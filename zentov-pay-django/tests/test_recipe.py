"""The testing recipe both READMEs give, run as written: the stand-in's pytest plugin and pytest-django."""

from decimal import Decimal

import pytest

from zentov_pay_django import start_payment


@pytest.mark.django_db(transaction=True)  # the callback is committed by the live server's thread
def test_checkout(zentov_sandbox, live_server, settings, tmp_path):
    zentov_sandbox.write_auth_key(tmp_path)  # the stand-in's keys, in auth_key.py
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = {"NOTIFY_URL": live_server.url + "/zentov/notify/"}
    payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    zentov_sandbox.pay(payment.order_id)
    zentov_sandbox.wait_for_deliveries(payment.order_id)
    payment.refresh_from_db()
    assert payment.state == "paid"
