"""The payer's page speaks Chinese or English, as the browser's Accept-Language asks."""

from __future__ import annotations

import os
import urllib.parse

import pytest
from sandbox_wire import http
from zentov_pay_sandbox.payer import TEXTS, payer_language


@pytest.mark.parametrize(
    "accept_language, language",
    [
        ("zh-CN", "zh"),
        ("zh-CN,zh;q=0.9,en;q=0.8", "zh"),
        ("ZH-hans-cn", "zh"),
        ("zh", "zh"),
        ("zh-SG", "zh"),
        ("en", "en"),
        ("en-US,en;q=0.9", "en"),
        (None, "en"),
        ("", "en"),
        ("fr-FR, de", "en"),  # neither: English
        ("*", "en"),
        ("fr, zh;q=0.5", "zh"),  # the first it serves of the browser's list
        ("en;q=0.5, zh-CN;q=0.8", "zh"),  # q-values, not order, rank
        ("zh-CN;q=0.5, en;q=0.8", "en"),
        ("zh;q=0.8, en;q=0.8", "zh"),  # a tie: the earlier one
        ("zh;q=0, en", "en"),  # q=0: not wanted
        ("zh;q=0", "en"),
        ("zh-TW", "en"),  # traditional Chinese: not what this page is written in
        ("zh-Hant-HK, zh-CN;q=0.5", "zh"),
        ("zh;q=abc, en;q=0.1", "en"),  # a malformed q counts as not wanted
        ("zh;q=2, en;q=0.1", "en"),
        ("zh ; q = 0.7 , en;q=0.6", "zh"),
        (",,;;=,zh-CN;;q=1;", "zh"),
    ],
)
def test_the_language_follows_accept_language(accept_language, language):
    assert payer_language(accept_language) == language


def test_every_language_says_everything_english_says():
    english = TEXTS["en"]
    for name, texts in TEXTS.items():
        assert texts.keys() == english.keys(), name
        assert texts["titles"].keys() == english["titles"].keys(), name
        assert all(texts[key] for key in english if isinstance(english[key], str)), name


def _page(sandbox, order_id: str, accept_language: str | None, action: str | None = None):
    headers = {"Accept-Language": accept_language} if accept_language is not None else {}
    url = f"{sandbox.base_url}/pay/{order_id}"
    if action is None:
        return http("GET", url, headers=headers)
    headers["Content-Type"] = "application/x-www-form-urlencoded"
    return http("POST", url, urllib.parse.urlencode({"action": action}).encode(), headers)


@pytest.mark.parametrize(
    "accept_language, lang, shown",
    [
        ("zh-CN,zh;q=0.9", "zh-Hans", ["<h1>支付 10.5 CNY</h1>", ">支付</button>", ">取消</button>",
                                       "<dt>金额</dt>", "<dd>分账</dd>", ">待支付</dd>", "不会发生真实的资金往来"]),
        ("en", "en", ["<h1>Pay 10.5 CNY</h1>", ">Pay</button>", ">Cancel</button>", "<dt>Amount</dt>",
                      "<dd>split</dd>", ">pending</dd>", "no real money moves"]),
        (None, "en", ["<h1>Pay 10.5 CNY</h1>", ">Pay</button>"]),
        ("tlh", "en", ["<h1>Pay 10.5 CNY</h1>", ">Pay</button>"]),
    ],
    ids=["zh-CN", "en", "no-header", "unknown"],
)
def test_the_payment_page_in_the_payers_language(sandbox, wire, accept_language, lang, shown):
    order_id = wire.create_ok(amount="10.5")
    status, headers, raw = _page(sandbox, order_id, accept_language)
    page = raw.decode()
    assert status == 200 and f'<html lang="{lang}">' in page
    assert headers["Content-Language"] == lang and "Accept-Language" in headers["Vary"]
    for text in shown:
        assert text in page, text
    assert ("支付" in page) == (lang == "zh-Hans")


def test_the_outcome_and_a_refusal_in_chinese(sandbox, wire):
    order_id = wire.create_ok()
    status, _, page = _page(sandbox, order_id, "zh-CN", "cancel")
    assert status == 200 and "<h1>支付已取消</h1>" in page.decode() and ">已关闭</dd>" in page.decode()
    status, _, page = _page(sandbox, order_id, "zh-CN", "pay")
    assert status == 409 and "此订单已无法支付。" in page.decode()
    status, _, page = _page(sandbox, order_id, "en", "pay")
    assert status == 409 and "This order can no longer be paid." in page.decode()


# -- in a browser set to Chinese ------------------------------------------------


@pytest.fixture
def chinese_browser():
    """Headless Chromium whose language is Simplified Chinese, with the given binary and driver."""
    chromium, chromedriver = "/usr/bin/chromium", "/usr/bin/chromedriver"
    missing = [path for path in (chromium, chromedriver) if not os.path.exists(path)]
    if missing:
        pytest.skip(f"{' and '.join(missing)} not installed (apt-get install chromium chromium-driver)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (pip install selenium)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium  # a given binary and driver: Selenium Manager downloads nothing
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run",
                     "--disable-extensions", "--lang=zh-CN"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"intl.accept_languages": "zh-CN,zh"})
    driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def test_a_chinese_browser_gets_the_chinese_page_and_pays_on_it(sandbox, wire, chinese_browser):
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    order_id = wire.create_ok(amount="10.5")
    chinese_browser.get(f"{sandbox.base_url}/pay/{order_id}")
    assert chinese_browser.find_element(By.TAG_NAME, "h1").text == "支付 10.5 CNY"
    assert chinese_browser.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-Hans"
    buttons = {b.get_attribute("value"): b for b in chinese_browser.find_elements(By.CSS_SELECTOR, "button")}
    assert {value: b.text for value, b in buttons.items()} == {"pay": "支付", "fail": "失败", "cancel": "取消"}
    buttons["pay"].click()
    # the heading of the page before the click may go stale while it is being read: look again
    WebDriverWait(chinese_browser, 30, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)) \
        .until(lambda d: d.find_element(By.TAG_NAME, "h1").text == "支付成功")
    assert sandbox.order(order_id)["state"] == "paid"
