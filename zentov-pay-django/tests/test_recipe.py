"""The testing recipe the documentation gives (docs/howto/testing.md), run as written: the stand-in's pytest
plugin and pytest-django."""

from decimal import Decimal
from pathlib import Path

import pytest
from pytest_django import Settings
from pytest_django.live_server_helper import LiveServer
from zentov_pay_sandbox import Sandbox

from zentov_pay_django import start_payment


@pytest.mark.django_db(transaction=True)  # the callback is committed by the live server's thread
def test_checkout(zentov_sandbox: Sandbox, live_server: LiveServer, settings: Settings, tmp_path: Path) -> None:
    zentov_sandbox.write_auth_key(tmp_path)  # the stand-in's keys, in auth_key.py
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = {"NOTIFY_URL": live_server.url + "/zentov/notify/"}
    payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct")
    assert payment.order_id is not None  # set once start_payment returns (it raises PaymentError otherwise)
    zentov_sandbox.pay(payment.order_id)
    zentov_sandbox.wait_for_deliveries(payment.order_id)
    payment.refresh_from_db()
    assert payment.state == "paid"


TESTING_PAGE = Path(__file__).resolve().parent.parent.parent / "docs" / "howto" / "testing.md"


def recipe_on_the_testing_page() -> str:
    """The Python block under "A Django shop's test" of the documentation's testing page, as a shop copies it."""
    if not TESTING_PAGE.exists():
        pytest.skip("the documentation is not beside the tests (an installed copy of them)")
    text = TESTING_PAGE.read_text(encoding="utf-8")
    block = text[text.index("## A Django shop's test"):].split("```{code-block} python\n", 1)[1].split("```", 1)[0]
    return "\n".join(line for line in block.splitlines() if not line.startswith(":")).strip() + "\n"


def test_the_testing_page_gives_this_recipe_as_it_is_run():
    assert recipe_on_the_testing_page().strip() in Path(__file__).read_text(encoding="utf-8")
