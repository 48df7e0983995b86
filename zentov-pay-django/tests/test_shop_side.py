"""What a shop builds on the app: a POST checkout (inside a transaction it is refused), an async return page, the
payments inline on its own order's admin page."""

from __future__ import annotations

import asyncio
from decimal import Decimal

import pytest
from django.contrib.auth.models import Group
from django.db import connection, transaction

from zentov_pay_django import PaymentError, start_payment
from zentov_pay_django.models import Payment
from zentov_pay_django.returns import arefresh_on_return

pytestmark = pytest.mark.urls("shop_site")


@pytest.mark.django_db
def test_start_payment_in_a_transaction_saves_and_sends_nothing_and_says_why(service):
    before = len(service.orders())
    with transaction.atomic():
        with pytest.raises(PaymentError, match="inside a transaction.*non_atomic_requests") as caught:
            start_payment(Decimal("1"), "CNY", pay_mode="direct")
    assert caught.value.payment.pk is None and caught.value.payment.state == "failed"
    assert Payment.objects.count() == 0 and len(service.orders()) == before


@pytest.mark.django_db
@pytest.mark.parametrize("view, status", [("buy", 502), ("buy-outside", 302)], ids=["atomic", "non-atomic"])
def test_a_checkout_view_under_atomic_requests(service, client, monkeypatch, view, status):
    monkeypatch.setitem(connection.settings_dict, "ATOMIC_REQUESTS", True)
    order = Group.objects.create(name="order 1")
    assert client.get(f"/shop/{order.pk}/{view}/").status_code == 405  # a checkout is a POST
    response = client.post(f"/shop/{order.pk}/{view}/")
    assert response.status_code == status
    if status == 502:
        assert "non_atomic_requests" in response.content.decode() and not Payment.objects.exists()
    else:
        assert response["Location"] == Payment.objects.for_object(order).get().pay_url


@pytest.mark.django_db(transaction=True)  # the refresh runs in a thread of its own, which sees committed rows only
def test_an_async_return_page_shows_the_payment_paid_before_its_callback(service, async_client):
    order = Group.objects.create(name="order 2")
    payment = start_payment(Decimal("10.50"), "CNY", pay_mode="direct", for_object=order)
    service.pay(payment.order_id)  # its callback goes to 127.0.0.1:9, where nobody listens
    page = asyncio.run(async_client.get(f"/shop/{order.pk}/returned/")).content.decode()
    assert 'data-state="paid"' in page
    assert Payment.objects.get(pk=payment.pk).state == "paid"


@pytest.mark.django_db(transaction=True)
def test_async_refreshes_wait_for_the_service_side_by_side(held, settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "REFRESH_INTERVAL": 0, "TIMEOUT": 30}
    payments = [Payment.objects.create(order_id=f"ord_{n}", amount=Decimal("10.5"), currency="CNY") for n in (1, 2)]
    held.answer = {"order_id": None, "amount": "10.5", "pay_status": 1, "pay_status_text": "paid"}
    held.hold("GET")

    async def both() -> list[Payment]:
        refreshes = [asyncio.ensure_future(arefresh_on_return(payment)) for payment in payments]
        await asyncio.to_thread(held.wait_for, "GET", 2)  # one thread each: both are at the service at once
        held.release("GET")
        return await asyncio.gather(*refreshes)

    assert [payment.state for payment in asyncio.run(both())] == ["paid", "paid"]


async def _not_pending(payment: Payment) -> Payment:
    return await arefresh_on_return(payment)


def test_a_payment_that_is_not_pending_comes_back_without_a_thread():
    payment = Payment(order_id="ord_x", amount=Decimal("1"), currency="CNY", state="paid")
    assert asyncio.run(_not_pending(payment)) is payment  # no database, no service: nothing to wait for


@pytest.mark.django_db
def test_an_orders_admin_page_lists_its_payments(service, admin_client, django_user_model, client):
    order, other = Group.objects.create(name="order 3"), Group.objects.create(name="order 4")
    mine = [start_payment(Decimal(amount), "CNY", pay_mode="direct", for_object=order) for amount in ("10.50", "3")]
    theirs = start_payment(Decimal("99"), "CNY", pay_mode="direct", for_object=other)
    service.pay(mine[0].order_id)
    page = admin_client.get(f"/admin/auth/group/{order.pk}/change/")
    assert page.status_code == 200
    html = page.content.decode()
    assert all(p.order_id in html for p in mine) and theirs.order_id not in html
    assert "10.5 CNY" in html and f"/admin/zentov_pay_django/payment/{mine[0].pk}/change/" in html
    assert html.index(mine[1].order_id) < html.index(mine[0].order_id)  # newest first

    from django.contrib.auth.models import Permission

    staff = django_user_model.objects.create_user("staff", password="pw", is_staff=True)
    staff.user_permissions.add(Permission.objects.get(codename="change_group"))
    client.force_login(staff)
    html = client.get(f"/admin/auth/group/{order.pk}/change/").content.decode()
    assert mine[0].order_id not in html  # payments only for those who may view them
