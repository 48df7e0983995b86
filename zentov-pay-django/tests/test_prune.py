"""Pruning: old receipts go, kept callbacks wait for their payment until UNMATCHED_DAYS, odd --days are refused."""

from __future__ import annotations

import io
import logging
from datetime import timedelta
from decimal import Decimal

import pytest
from django.core.management import CommandError, call_command
from django.utils import timezone

from conftest import callback_body, post_callback
from zentov_pay_django.callbacks import apply_unmatched
from zentov_pay_django.models import CallbackReceipt, Payment
from zentov_pay_django import retention

pytestmark = pytest.mark.django_db


def _receipt(name: str, days_old: int, outcome: str = "applied", order_id: str = "", status: str = "closed"):
    receipt = CallbackReceipt.objects.create(body=b"{}", outcome=outcome, order_id=order_id, status=status,
                                             detail=name, verified=outcome != "refused")
    CallbackReceipt.objects.filter(pk=receipt.pk).update(received_at=timezone.now() - timedelta(days=days_old))


@pytest.fixture
def receipts(keys):
    Payment.objects.create(order_id="ord_named", amount=Decimal("1"), currency="CNY")
    _receipt("applied, old", 40)
    _receipt("applied, new", 1)
    _receipt("kept, 10 days", 10, "unmatched", "ord_orphan_a")
    _receipt("kept, 40 days", 40, "unmatched", "ord_orphan_b")
    _receipt("kept paid, 40 days", 40, "unmatched", "ord_orphan_c", status="paid")
    _receipt("kept, 200 days, its payment exists", 200, "unmatched", "ord_named")  # a person looks at it


def _left() -> set[str]:
    return set(CallbackReceipt.objects.values_list("detail", flat=True))


@pytest.mark.parametrize(
    "days, left, said",
    [
        (7, {"applied, new", "kept, 10 days", "kept, 200 days, its payment exists"},
         ["pruned 1 receipt(s)", "dropped 2 kept callback(s) (closed 1, paid 1) older than 30 days",
          "kept 2 callback(s) older than 7 days not applied yet"]),
        (90, {"applied, old", "applied, new", "kept, 10 days", "kept, 40 days", "kept paid, 40 days",
              "kept, 200 days, its payment exists"},  # kept callbacks never go before other receipts
         ["pruned 0 receipt(s)", "kept 1 callback(s) older than 90 days"]),
    ],
)
def test_prune_keeps_callbacks_waiting_for_their_payment(receipts, caplog, days, left, said):
    out = io.StringIO()
    call_command("zentov_pay_prune", "--days", str(days), stdout=out)
    assert _left() == left
    for line in said:
        assert line in out.getvalue()
    money_warned = any(r.levelno == logging.WARNING and "paid 1" in r.getMessage() for r in caplog.records)
    assert money_warned == (days == 7)


def test_without_retention_days_kept_callbacks_of_orphans_still_go_after_unmatched_days(receipts, settings):
    assert settings.ZENTOV_PAY.get("RETENTION_DAYS") is None
    dropped, statuses = retention.prune_unmatched()  # what zentov_pay_sync runs every time
    assert (dropped, dict(statuses)) == (2, {"closed": 1, "paid": 1})
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "UNMATCHED_DAYS": 5}
    assert retention.prune_unmatched()[0] == 1
    assert _left() == {"applied, old", "applied, new", "kept, 200 days, its payment exists"}


def test_a_kept_callback_that_outlived_retention_is_applied_when_its_payment_appears(client, keys):
    assert post_callback(client, callback_body(order_id="ord_late", notify_id="ord_late-1")).status_code == 503
    CallbackReceipt.objects.update(received_at=timezone.now() - timedelta(days=20))
    call_command("zentov_pay_prune", "--days", "7", stdout=io.StringIO())
    payment = Payment.objects.create(order_id="ord_late", amount=Decimal("10.5"), currency="CNY")
    assert apply_unmatched() == 1
    payment.refresh_from_db()
    assert payment.state == "paid"


@pytest.mark.parametrize("days", ["0", "-1", "36501", "999999999", "ten"])
def test_days_out_of_range_is_a_clean_command_error(settings, days):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "RETENTION_DAYS": 30}  # never taken instead of what was given
    with pytest.raises(CommandError, match="--days"):
        call_command("zentov_pay_prune", "--days", days, stdout=io.StringIO())


def test_retention_days_beyond_the_calendar_keeps_everything(receipts, settings):
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "RETENTION_DAYS": 999_999_999}
    with pytest.raises(CommandError, match="--days must be a whole number of days from 1 to 36500"):
        call_command("zentov_pay_prune", stdout=io.StringIO())
    assert retention.prune(999_999_999) == (0, 0)  # what zentov_pay_sync runs: nothing is that old
    assert len(_left()) == 6
