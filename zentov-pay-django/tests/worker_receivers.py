"""Receivers of a task worker process started by a test: each event it delivers is appended to a file
(or, with ZENTOV_TEST_WORKER_BROKEN set, each raises)."""

import os

from django.apps import AppConfig


def record(sender, payment, event, **kwargs):
    if os.environ.get("ZENTOV_TEST_WORKER_BROKEN"):
        raise RuntimeError("the shop's bug")
    with open(os.environ["ZENTOV_TEST_WORKER_LOG"], "a", encoding="utf-8") as log:
        log.write(f"{event.kind} {event.event_id} {payment.state} {os.getpid()}\n")


class WorkerReceivers(AppConfig):
    name = "worker_receivers"

    def ready(self):
        from zentov_pay_django.signals import BY_KIND

        for signal in BY_KIND.values():
            signal.connect(record, weak=False)
