"""Events delivered by Django's tasks framework: django-tasks-db's backend, its worker a real process."""

from __future__ import annotations

import io
import os
import pathlib
import signal
import subprocess
import sys
import time
from datetime import timedelta
from decimal import Decimal

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from django.db import connection
from django.utils import timezone

from conftest import callback_body, post_callback
from zentov_pay_django.delivery import lease
from zentov_pay_django.events import redeliver
from zentov_pay_django.models import Payment, PaymentEvent

pytestmark = pytest.mark.django_db(transaction=True)
BOUND = 120  # seconds: only how long a broken run may hang, never what a test waits for


@pytest.fixture
def tasks(settings):
    if not hasattr(settings, "TASKS_DB"):
        pytest.skip("django-tasks-db (and on Django 5.2 django-tasks) not installed")
    settings.TASKS = settings.TASKS_DB


def worker(log: pathlib.Path, **env: str) -> list[str]:
    """The command and environment of django-tasks-db's worker in its own process, on this test's database."""
    env = {**os.environ, "DJANGO_SETTINGS_MODULE": "test_settings", "ZENTOV_TEST_WORKER": "1",
           "ZENTOV_TEST_WORKER_DB": str(connection.settings_dict["NAME"]), "ZENTOV_TEST_WORKER_LOG": str(log), **env}
    return [sys.executable, "-m", "django", "db_worker", "--interval", "0.1"], env


def run_worker(log: pathlib.Path, **env: str) -> None:
    """Runs the worker until it has done every task queued, then it exits."""
    command, env = worker(log, **env)
    subprocess.run([*command, "--batch"], cwd=pathlib.Path(__file__).parent, env=env, check=True,
                   capture_output=True, timeout=BOUND)


def deliver_command(name: str = "zentov_pay_deliver", *args: str) -> tuple[int, str]:
    """Runs a command as cron would: (exit status, what it wrote)."""
    out = io.StringIO()
    try:
        call_command(name, *args, stdout=out, stderr=io.StringIO())
    except CommandError as exc:
        return exc.returncode, out.getvalue()
    return 0, out.getvalue()


def delivered_lines(log: pathlib.Path) -> list[tuple[str, str, str]]:
    return [tuple(line.split()[:3]) for line in log.read_text().splitlines()] if log.exists() else []


def test_a_worker_process_delivers_the_events(client, keys, tasks, tmp_path, signals):
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    assert post_callback(client, callback_body(status="settled", settle_amount="9.45")).status_code == 200
    events = list(PaymentEvent.objects.values_list("kind", "event_id", "delivered_at"))
    assert [(kind, delivered) for kind, _, delivered in events] == [("paid", None), ("settled", None)]
    assert signals == []  # this process's receivers are not the ones that run

    log = tmp_path / "delivered.log"
    run_worker(log, ZENTOV_TEST_WORKER_BROKEN="1")  # the shop's receiver raises: nothing is lost
    assert list(PaymentEvent.objects.values_list("kind", "delivered_at", "last_error")) == [
        ("paid", None, "RuntimeError: the shop's bug"), ("settled", None, "")]  # settled waits for paid
    # Cron notices: the worker tried and failed, so both commands exit 1 and queue paid again (settled follows it).
    status, out = deliver_command()
    assert status == 1 and "2 still undelivered" in out and "1 event(s) queued for the task worker" in out
    status, out = deliver_command("zentov_pay_sync", "--older-than", "999999")  # no payment to ask the service about
    assert status == 1 and "1 undelivered event(s) queued for the task worker" in out

    run_worker(log)  # fixed
    lines = [line.split() for line in log.read_text().splitlines()]
    assert [(kind, event_id, state) for kind, event_id, state, _ in lines] == [
        ("paid", str(events[0][1]), "settled"), ("settled", str(events[1][1]), "settled")]
    assert {int(pid) for *_, pid in lines} != {os.getpid()}
    assert not PaymentEvent.objects.filter(delivered_at__isnull=True).exists()
    assert deliver_command() == (0, "0 event(s) delivered, 0 still undelivered\n")


def test_events_no_worker_takes_count_as_undelivered_once_they_have_waited_a_lease(keys, client, tasks):
    """No worker running: cron queues the events, and exits 1 once they have waited longer than DELIVERY_LEASE."""
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    post_callback(client, callback_body(status="settled", settle_amount="9.45"))
    assert redeliver() == (0, 0, 0)  # just written: the task its commit queued has them
    later = timezone.now() + lease() + timedelta(seconds=1)
    assert redeliver(lambda: later) == (0, 2, 2)


LEASE = object()  # DELIVERY_LEASE, in the table below


@pytest.mark.parametrize("written_ago, attempts, last_error, claim_ends_in, queued", [
    (0, 0, "", None, False),  # just written: the task its commit queued delivers it
    (LEASE, 0, "", None, True),  # that task was lost, or waits behind a backlog
    (0, 1, "RuntimeError: the shop's bug", None, True),  # a delivery failed
    (0, 1, "", -1, True),  # its deliverer died: the lease ran out
    (0, 1, "", 0, True),  # ... just now
    (0, 1, "", 1, False),  # its deliverer is at it
    (LEASE, 1, "", 1, False),  # ... however long ago it was written
], ids=["just-written", "written-a-lease-ago", "failed", "deliverer-died", "lease-ends-now", "held", "held-late"])
def test_cron_queues_only_the_events_that_need_it(tasks, written_ago, attempts, last_error, claim_ends_in, queued):
    from django_tasks_db.models import DBTaskResult

    def seconds(value):
        return lease() + timedelta(seconds=1) if value is LEASE else timedelta(seconds=value)

    now = timezone.now()
    payment = Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    event = PaymentEvent.objects.create(
        payment=payment, kind="paid", created_at=now - seconds(written_ago), attempts=attempts, last_error=last_error,
        claimed_by="" if claim_ends_in is None else "host:1:abc",
        claimed_until=None if claim_ends_in is None else now + seconds(claim_ends_in))

    assert redeliver(lambda: now).queued == queued
    assert [task.args_kwargs["args"] for task in DBTaskResult.objects.all()] == ([[[event.pk]]] if queued else [])
    assert PaymentEvent.objects.get().delivered_at is None


def test_events_of_a_worker_killed_mid_receiver_are_delivered_again_once_its_lease_runs_out(
        client, keys, tasks, settings, tmp_path):
    """kill -9 leaves the task "running" for ever and the event claimed: cron gives it to a worker again."""
    from django_tasks_db.models import DBTaskResult

    seconds = 2  # the lease of the killed worker and of this process's cron
    settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "DELIVERY_LEASE": seconds}
    Payment.objects.create(order_id="ord_test", amount=Decimal("10.5"), currency="CNY")
    assert post_callback(client, callback_body(status="paid")).status_code == 200
    event = PaymentEvent.objects.get()

    started, log = tmp_path / "started", tmp_path / "delivered.log"
    command, env = worker(log, ZENTOV_TEST_WORKER_HANG=str(started), ZENTOV_TEST_WORKER_LEASE=str(seconds))
    process = subprocess.Popen(command, cwd=pathlib.Path(__file__).parent, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + BOUND
        while not started.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.read_text().split()[0] == str(event.event_id), process.stderr
        os.kill(process.pid, signal.SIGKILL)  # mid-receiver
    finally:
        process.kill()
        process.wait(BOUND)
        process.stderr.close()

    event.refresh_from_db()
    assert (event.delivered_at, event.attempts, event.last_error) == (None, 1, "")
    assert event.claimed_by.split(":")[1] == started.read_text().split()[1]  # held by the dead worker
    assert DBTaskResult.objects.get().status == "RUNNING"  # and its task stays "running"

    # Cron, as often as it runs: the event stays the dead worker's until its lease has run out, then is queued.
    deadline = time.monotonic() + BOUND
    while "1 event(s) queued" not in (out := deliver_command()[1]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "1 event(s) queued" in out
    assert PaymentEvent.objects.get().delivered_at is None  # queued, not yet delivered

    run_worker(log)  # a live worker takes it over
    assert delivered_lines(log) == [("paid", str(event.event_id), "paid")]
    event.refresh_from_db()
    assert (event.delivered_at is not None, event.attempts, event.claimed_by, event.last_error) == (True, 2, "", "")
    assert deliver_command() == (0, "0 event(s) delivered, 0 still undelivered\n")
