"""Receivers of a task worker process started by a test: each event it delivers is appended to a file
(or, with ZENTOV_TEST_WORKER_BROKEN set, each raises; with ZENTOV_TEST_WORKER_HANG set to a path, each writes
that file and then never returns, for the test to kill the worker mid-receiver). ZENTOV_TEST_WORKER_LEASE sets
the worker's DELIVERY_LEASE in seconds."""

import os
import threading

from django.apps import AppConfig


def record(sender, payment, event, **kwargs):
    if os.environ.get("ZENTOV_TEST_WORKER_BROKEN"):
        raise RuntimeError("the shop's bug")
    if os.environ.get("ZENTOV_TEST_WORKER_HANG"):
        started = os.environ["ZENTOV_TEST_WORKER_HANG"]
        with open(started + ".part", "w", encoding="utf-8") as part:
            part.write(f"{event.event_id} {os.getpid()}\n")
        os.replace(started + ".part", started)  # whole when it appears
        threading.Event().wait()  # until the test kills the process
    with open(os.environ["ZENTOV_TEST_WORKER_LOG"], "a", encoding="utf-8") as log:
        log.write(f"{event.kind} {event.event_id} {payment.state} {os.getpid()}\n")


class WorkerReceivers(AppConfig):
    name = "worker_receivers"

    def ready(self):
        from django.conf import settings

        from zentov_pay_django.signals import BY_KIND

        if os.environ.get("ZENTOV_TEST_WORKER_LEASE"):
            settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "DELIVERY_LEASE": float(os.environ["ZENTOV_TEST_WORKER_LEASE"])}
        for signal in BY_KIND.values():
            signal.connect(record, weak=False)
