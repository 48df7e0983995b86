"""A payer in headless Chromium: the shop's Buy button, the stand-in's payment page, back to the shop."""

from __future__ import annotations

import os
import shutil

import pytest
from shop_harness import ARTIFACTS, REPO, wait_for

DOCS_IMAGE = REPO / "docs" / "images" / "payment-page.png"


def by(kind: str):
    from selenium.webdriver.common.by import By

    return {"css": By.CSS_SELECTOR, "xpath": By.XPATH}[kind]


def click_button(browser, label: str) -> None:
    browser.find_element(by("xpath"), f"//button[normalize-space()='{label}']").click()


def heading(browser) -> str:
    try:
        return browser.find_element(by("css"), "h1").text
    except Exception:  # the page is being replaced (the return page refreshes itself)
        return ""


def screenshot(browser, name: str) -> str:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"{name}.png"
    assert browser.save_screenshot(str(path)), f"no screenshot written to {path}"
    return str(path)


def buy_and_reach_payment_page(shop, browser) -> str:
    """Opens the shop, clicks Buy and lands on the payment page; returns the service's order id."""
    browser.get(shop.url)
    assert heading(browser) == "Sandbox poster"
    click_button(browser, "Buy")
    wait_for("the payment page", lambda: browser.current_url.startswith(shop.sandbox_url + "/pay/"))
    assert heading(browser) == "Pay 10.5 CNY"
    return browser.current_url.rsplit("/", 1)[1]


@pytest.mark.parametrize(
    "faults, copies",
    [({}, 1), ({"duplicate_callbacks": True}, 2)],
    ids=["callback-once", "callback-twice"],
)
def test_buy_pay_and_return_to_a_paid_order(browser, shop, faults, copies):
    shop.set_faults(**faults)
    order_id = buy_and_reach_payment_page(shop, browser)
    page = screenshot(browser, f"payment-page-{copies}")
    if not faults and (os.environ.get("UPDATE_DOCS_IMAGES") == "1" or not DOCS_IMAGE.exists()):
        DOCS_IMAGE.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(page, DOCS_IMAGE)

    click_button(browser, "Pay")
    wait_for("the return page", lambda: browser.current_url.startswith(shop.url + "orders/"))
    # The page may first say "Confirming your payment…" and refresh until the callback has arrived.
    wait_for("the paid order", lambda: heading(browser) == "Thank you! Your order is paid.")
    assert browser.find_element(by("css"), "#local-status").text == "paid"
    assert browser.find_element(by("css"), "#service-pay-status").text == "paid"
    screenshot(browser, f"return-page-paid-{copies}")

    deliveries = shop.wait_delivered(order_id, copies)
    assert [(d["event"], d["state"]) for d in deliveries] == [("paid", "delivered")] * copies
    assert len({d["body"] for d in deliveries}) == 1
    order = shop.order(order_id)
    assert (order["status"], float(order["amount"])) == ("paid", 10.5)
    assert order["paid_at"] is not None
    # applied once, however often it arrived
    assert shop.notifications(order_id) == [(f"{order_id}-1", "paid", "applied")] + [
        (f"{order_id}-1", "paid", "duplicate")] * (copies - 1)


def test_fail_shows_the_failure_reason(browser, shop):
    order_id = buy_and_reach_payment_page(shop, browser)
    click_button(browser, "Fail")
    wait_for("the failed order", lambda: heading(browser) == "Payment failed")
    assert browser.find_element(by("css"), "[role=alert]").text == "payer declined"
    assert browser.find_element(by("css"), "#service-reason").text == "payer declined"
    screenshot(browser, "return-page-failed")
    shop.wait_delivered(order_id, 1)
    order = shop.order(order_id)
    assert (order["status"], order["reason"], order["paid_at"]) == ("failed", "payer declined", None)


def test_the_dashboard_shows_the_callback_the_shop_refused_and_then_took(browser, shop):
    shop.set_faults(bad_signature=True)
    order_id = buy_and_reach_payment_page(shop, browser)
    click_button(browser, "Pay")
    wait_for("the return page", lambda: browser.current_url.startswith(shop.url + "orders/"))
    (delivery,) = shop.wait_delivered(order_id, 1)
    assert [a["http_status"] for a in delivery["attempts"]] == [400, 200]

    browser.get(shop.dashboard_url + f"#{order_id}")
    callback = browser.find_element(by("css"), f"#callback-{delivery['id']}")
    body = callback.find_element(by("css"), "pre")
    assert not body.is_displayed()  # folded until asked for
    callback.find_element(by("css"), "summary").click()
    assert body.is_displayed()
    assert body.text == delivery["body"]
    assert callback.find_element(by("css"), "code").text == delivery["signature"]
    assert "(the first attempt carried a wrong one, on purpose)" in callback.text
    answers = browser.find_elements(by("css"), f"article[id='{order_id}'] td.answer")
    assert answers[0].text.startswith("HTTP 400: ") and answers[1].text.startswith("HTTP 200: ")
    screenshot(browser, "dashboard-callback")
