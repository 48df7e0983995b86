"""The status endpoint and the return page: the service is asked at most once per REFRESH_INTERVAL, and says nothing internal."""

from __future__ import annotations

import threading
from decimal import Decimal

import pytest
from django.db import connection
from django.test import Client

from conftest import callback_body, post_callback
from held_service import PENDING, WAIT
from zentov_pay_django import PaymentError, refresh_payment, start_payment, status_url
from zentov_pay_django.models import Payment

def interval(settings, seconds: float) -> None:
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "REFRESH_INTERVAL": seconds}


def get_state(url: str, results: list, i: int) -> None:
    try:
        results[i] = Client().get(url).json()["state"]
    except Exception as exc:  # reported by the test's assertion
        results[i] = exc
    finally:
        connection.close()


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("seconds, asked_after", [(3600, 1), (0, 2)], ids=["interval", "no-interval"])
def test_parallel_gets_share_one_query_and_none_waits_for_it(held, settings, seconds, asked_after):
    """While one GET waits for a slow service, the others answer at once from what is stored."""
    interval(settings, seconds)
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
    url = status_url(payment)
    held.hold("GET")
    results: list[object] = [None] * 8
    first = threading.Thread(target=get_state, args=(url, results, 0))
    first.start()
    held.wait_for("GET", 1)
    others = [threading.Thread(target=get_state, args=(url, results, i)) for i in range(1, 8)]
    for thread in others:
        thread.start()
    for thread in others:
        thread.join(WAIT)
    assert results[1:] == ["pending"] * 7 and held.asked() == ["ord_t"]  # answered while the service is held
    held.release("GET")
    first.join(WAIT)
    assert results[0] == "pending"
    assert Client().get(url).json()["state"] == "pending"
    assert len(held.asked()) == asked_after  # a later GET asks again only once the interval has passed


@pytest.mark.django_db
@pytest.mark.parametrize("through", ["status", "refresh_payment"])
def test_an_answer_that_changes_nothing_writes_nothing(held, settings, client, through):
    interval(settings, 0)
    payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
    if through == "refresh_payment":
        held.answer = {**PENDING, "pay_status": 1, "pay_status_text": "paid"}

    def ask() -> Payment:
        if through == "status":
            assert client.get(status_url(payment)).status_code == 200
        else:
            refresh_payment(payment)
        return Payment.objects.get()

    first = ask()  # the service's own wording of the codes is kept
    assert first.pay_status_text == held.answer["pay_status_text"]
    second = ask()
    assert len(held.asked()) == 2
    assert second.updated_at == first.updated_at and second.refreshed_at > first.refreshed_at


@pytest.mark.django_db
@pytest.mark.parametrize(
    "status, reason, shown",
    [
        (None, "", "the payment could not be opened"),  # the app's own reason names its settings and URLs
        ("failed", "payer declined", "payer declined"),  # the service's own, about this order
        ("closed", "expired", "expired"),
        ("paid", "", ""),
    ],
    ids=["not-opened", "failed", "closed", "paid"],
)
def test_the_status_json_carries_public_facts_only(held, client, status, reason, shown):
    if status is None:
        held.close()  # nothing answers
        with pytest.raises(PaymentError) as caught:
            start_payment(Decimal("10.5"), "CNY", pay_mode="direct")
        payment = caught.value.payment
        assert "127.0.0.1" in payment.reason
    else:
        payment = Payment.objects.create(order_id="ord_t", amount=Decimal("10.5"), currency="CNY")
        assert post_callback(client, callback_body(order_id="ord_t", amount="10.5", status=status,
                                                   reason=reason)).status_code == 200
    response = client.get(status_url(payment))
    assert set(response.json()) == {"reference", "state", "label", "paid", "final", "reason"}
    assert response.json()["reason"] == shown
    assert "127.0.0.1" not in response.content.decode() and "ZENTOV_PAY" not in response.content.decode()
