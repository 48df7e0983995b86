"""A shop's own test, as the app's README recipe writes it, run by pytest in a
venv holding only `zentov-pay-django[testing]`: the stand-in's fixture comes
from its installed pytest plugin and the live server from pytest-django.
(index-install.sh copies it into the throw-away project as test_checkout.py.)"""

from decimal import Decimal

import pytest

from zentov_pay_django import start_payment
from zentov_pay_django.models import Payment


@pytest.mark.django_db(transaction=True)  # the callback is committed by the live server's thread
def test_checkout(zentov_sandbox, live_server, settings, tmp_path):
    zentov_sandbox.write_auth_key(tmp_path)  # the stand-in's keys, in auth_key.py
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = {"NOTIFY_URL": live_server.url + "/zentov/notify/"}
    payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    assert payment.order_id is not None
    zentov_sandbox.pay(payment.order_id)
    zentov_sandbox.wait_for_deliveries(payment.order_id)
    payment.refresh_from_db()
    assert payment.state == "paid"


@pytest.mark.django_db(transaction=True)
@pytest.mark.zentov_sandbox(faults={"api_error": True})
def test_service_down(zentov_sandbox, live_server, settings, tmp_path):
    zentov_sandbox.write_auth_key(tmp_path)
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = {"NOTIFY_URL": live_server.url + "/zentov/notify/"}
    from zentov_pay_django import PaymentError

    with pytest.raises(PaymentError, match="HTTP 500"):
        start_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    assert Payment.objects.get().state == "failed"
