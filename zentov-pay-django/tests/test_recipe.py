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


def test_both_readmes_give_this_recipe_as_it_is_run():
    from pathlib import Path

    here = Path(__file__).resolve()
    code = here.read_text(encoding="utf-8")
    readmes = {
        here.parent.parent / "README.md": "## 7. Tests",
        here.parent.parent.parent / "zentov-pay-sandbox" / "README.md": "A Django project with `zentov-pay-django`",
    }
    if not all(readme.exists() for readme in readmes):
        pytest.skip("the READMEs are not beside the tests (an installed copy of them)")
    for readme, heading in readmes.items():
        text = readme.read_text(encoding="utf-8")
        block = text[text.index(heading):].split("```python\n", 1)[1].split("```", 1)[0]
        assert block.strip() in code, readme
