"""The payer's return page: the truth at once from query_order, then polled, before any callback arrives."""

from __future__ import annotations

from decimal import Decimal

import pytest

from zentov_pay_django import refresh_on_return, start_payment, status_url
from zentov_pay_django.models import CallbackReceipt, Payment

# The test settings' NOTIFY_URL is 127.0.0.1:9 (discard): no callback ever reaches these tests.
WAIT = 60  # seconds a page may take on a loaded machine; each wait ends as soon as its condition holds


def shown_state(browser) -> str:
    from selenium.webdriver.common.by import By

    return browser.find_element(By.CSS_SELECTOR, ".zentov-payment-state").text


def wait_for_state(browser, label: str) -> None:
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(browser, WAIT).until(lambda b: shown_state(b) == label)


@pytest.mark.django_db(transaction=True)
def test_the_payer_returns_to_a_paid_order_before_the_callback(service, live_server, browser):
    from selenium.webdriver.common.by import By

    payment = start_payment(Decimal("12.30"), "CNY", "shop@example.com", pay_mode="direct", reference="order-7",
                            return_url=f"{live_server.url}/shop/return/order-7/")
    browser.get(payment.pay_url)
    browser.find_element(By.XPATH, "//button[normalize-space()='Pay']").click()  # the stand-in sends us back
    wait_for_state(browser, "Paid")
    assert browser.current_url == payment.return_url
    assert Payment.objects.get(pk=payment.pk).state == "paid" and not CallbackReceipt.objects.exists()


@pytest.mark.django_db(transaction=True)
def test_a_return_page_left_open_shows_the_payment_once_it_is_paid(service, live_server, browser, settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "REFRESH_INTERVAL": 0.5}  # the page polls; each poll may ask
    payment = start_payment(Decimal("5"), "CNY", "shop@example.com", pay_mode="direct", reference="order-8")
    browser.get(f"{live_server.url}/shop/return/order-8/")
    assert shown_state(browser) == "Pending"
    service.pay(payment.order_id)  # the page's own polling finds it
    wait_for_state(browser, "Paid")
    assert not CallbackReceipt.objects.exists()


@pytest.mark.django_db
def test_the_status_endpoint(service, client, settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "REFRESH_INTERVAL": 0}  # each GET may ask the service
    payment = start_payment(Decimal("3.5"), "CNY", "seller@example.com", reference="order-9")
    url = status_url(payment)
    assert client.get(url).json() == {"reference": "order-9", "state": "pending", "label": "Pending",
                                      "paid": False, "final": False, "reason": ""}
    service.pay(payment.order_id)
    response = client.get(url)
    assert response.json()["paid"] is True and response.json()["state"] == "paid"
    assert "no-cache" in response["Cache-Control"]
    assert client.post(url).status_code == 405
    forged = url.replace("order-9", "order-1")
    assert client.get(forged).status_code == 404  # a reference without its signature names nothing
    assert client.get(url.replace(":", ":x", 1)).status_code == 404


@pytest.mark.django_db
@pytest.mark.parametrize(
    "answer",
    [
        {"data": {"order_id": "ord_r", "amount": "99", "pay_status": 1}},  # another amount
        {"data": {"pay_status": 1}},  # names nothing
        None,  # the service cannot be reached
    ],
    ids=["other-amount", "names-nothing", "unreachable"],
)
def test_a_return_never_moves_a_payment_on_an_untrusted_answer(scripted, client, caplog, monkeypatch, answer):
    payment = Payment.objects.create(order_id="ord_r", amount=Decimal("10.5"), currency="CNY")
    if answer is None:
        scripted.close()
    else:
        scripted.answer_json(answer)
    assert refresh_on_return(payment).state == "pending"
    assert client.get(status_url(payment)).json()["state"] == "pending"
    assert Payment.objects.get().state == "pending"
    assert any(r.levelname == "WARNING" and "not refreshed on return" in r.getMessage() for r in caplog.records)
