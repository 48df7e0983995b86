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



def test_the_readme_gives_this_recipe_as_it_is_run():
    from pathlib import Path

    here = Path(__file__).resolve()
    readme = here.parent.parent / "README.md"
    if not readme.exists():
        pytest.skip("the app's README is not beside its tests")
    text = readme.read_text(encoding="utf-8")
    block = text[text.index("## 7. Tests"):].split("```python\n", 1)[1].split("```", 1)[0]
    assert block.strip() in here.read_text(encoding="utf-8")
