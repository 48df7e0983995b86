"""Another site's page that frames the stand-in's payment page and dashboard gets no click through to them."""

from __future__ import annotations

import secrets
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest
from shop_harness import wait_for

sandbox_module = pytest.importorskip("zentov_pay_sandbox", reason="pip install ./zentov-pay-sandbox")

ATTACKER_PAGE = """<!doctype html><html><body>
<script>window.loaded = 0;</script>
<iframe id="pay" src="{base}/pay/{order}" onload="window.loaded++" width="600" height="400"></iframe>
<iframe id="dashboard" src="{base}/_sandbox/dashboard" onload="window.loaded++" width="600" height="400"></iframe>
</body></html>"""


@pytest.fixture
def attacker_site(tmp_path):
    """A page at another origin (another port of 127.0.0.1), served as a static file."""

    def serve(page: str) -> str:
        (tmp_path / "index.html").write_text(page, encoding="utf-8")
        return f"http://127.0.0.1:{server.server_address[1]}/index.html"

    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(SimpleHTTPRequestHandler, directory=str(tmp_path)))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    yield serve
    server.shutdown()
    server.server_close()


def _click_every_button(browser, frame_id: str) -> list[str]:
    """Switches into the frame and clicks each button it shows; the labels clicked."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By

    clicked = []
    browser.switch_to.default_content()
    browser.switch_to.frame(browser.find_element(By.ID, frame_id))
    try:
        for button in browser.find_elements(By.CSS_SELECTOR, "button"):
            clicked.append(button.text)
            button.click()
            break  # the page changes after one click
    except WebDriverException:  # a frame the browser refused to show holds nothing to click
        pass
    finally:
        browser.switch_to.default_content()
    return clicked


def _create_order(sb) -> str:
    return sb.service.create_payment(
        {
            "community_key": sb.community_key,
            "sponsor_key": sb.sponsor_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "amount": "10.5",
            "currency": "CNY",
            "recipient_account": "artist@example.com",
            "user_notify_url": "http://127.0.0.1:9/notify",
            "pay_mode": "split",
        }
    )


def test_a_framing_page_gets_no_click_to_pay_or_cancel(browser, attacker_site, tmp_path):
    with sandbox_module.Sandbox(db=tmp_path / "sandbox.sqlite3", port=0) as sb:
        framed, listed = _create_order(sb), _create_order(sb)
        browser.get(attacker_site(ATTACKER_PAGE.format(base=sb.base_url, order=framed)))
        wait_for("both frames to finish loading", lambda: browser.execute_script("return window.loaded") == 2)

        clicked = _click_every_button(browser, "pay") + _click_every_button(browser, "dashboard")

        assert clicked == []
        assert (sb.order(framed)["state"], sb.order(listed)["state"]) == ("pending", "pending")
        # the same pages opened directly still work
        browser.get(f"{sb.base_url}/pay/{framed}")
        from selenium.webdriver.common.by import By

        assert [b.text for b in browser.find_elements(By.CSS_SELECTOR, "button")] == ["Pay", "Fail", "Cancel"]
