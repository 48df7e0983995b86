"""Events delivered by Django's tasks framework: django-tasks-db's backend, its worker a real process."""

from __future__ import annotations

import io
import os
import pathlib
import subprocess
import sys
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.db import connection

from conftest import callback_body, post_callback
from zentov_pay_django.models import Payment, PaymentEvent

pytestmark = pytest.mark.django_db(transaction=True)


def run_worker(log: pathlib.Path, broken: bool = False) -> None:
    """Runs django-tasks-db's worker in its own process until it has done every task queued, then it exits."""
    env = {**os.environ, **({"ZENTOV_TEST_WORKER_BROKEN": "1"} if broken else {}), "DJANGO_SETTINGS_MODULE": "test_settings", "ZENTOV_TEST_WORKER": "1",
           "ZENTOV_TEST_WORKER_DB": str(connection.settings_dict["NAME"]), "ZENTOV_TEST_WORKER_LOG": str(log)}
    subprocess.run([sys.executable, "-m", "django", "db_worker", "--batch"], cwd=pathlib.Path(__file__).parent,
                   env=env, check=True, capture_output=True)


def test_a_worker_process_delivers_the_events(client, keys, settings, tmp_path, signals):
    if connection.vendor != "postgresql":
        pytest.skip("the worker process shares the PostgreSQL test database")
    if not hasattr(settings, "TASKS_DB"):
        pytest.skip("django-tasks-db (and on Django 5.2 django-tasks) not installed")
    settings.TASKS = settings.TASKS_DB
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    assert post_callback(client, callback_body(status="settled", settle_amount="9.45")).status_code == 200
    events = list(PaymentEvent.objects.values_list("kind", "event_id", "delivered_at"))
    assert [(kind, delivered) for kind, _, delivered in events] == [("paid", None), ("settled", None)]
    assert signals == []  # this process's receivers are not the ones that run

    log = tmp_path / "delivered.log"
    run_worker(log, broken=True)  # the shop's receiver raises: nothing is lost
    assert list(PaymentEvent.objects.values_list("kind", "delivered_at", "last_error")) == [
        ("paid", None, "RuntimeError: the shop's bug"), ("settled", None, "waiting for an earlier event of this payment")]
    out = io.StringIO()
    call_command("zentov_pay_deliver", stdout=out)  # with tasks configured: queued for the worker
    assert "2 event(s) queued for the task worker" in out.getvalue()

    run_worker(log)  # fixed
    lines = [line.split() for line in log.read_text().splitlines()]
    assert [(kind, event_id, state) for kind, event_id, state, _ in lines] == [
        ("paid", str(events[0][1]), "settled"), ("settled", str(events[1][1]), "settled")]
    assert {int(pid) for *_, pid in lines} != {os.getpid()}
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()
