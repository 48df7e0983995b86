"""Delivery of payment events by Django's tasks framework, where the project has configured one.

``django.tasks`` (Django 6.0 and newer) or the ``django-tasks`` backport (Django
5.2): when ``settings.TASKS`` is set in the project's settings, the events a
transaction wrote are handed to ``deliver_events`` when it commits, and a
worker runs them with its own receivers.
"""

from __future__ import annotations

from django.conf import settings

from .delivery import deliver

try:
    from django.tasks import task
except ImportError:  # Django 5.2
    try:
        from django_tasks import task
    except ImportError:
        task = None


def enabled() -> bool:
    return task is not None and settings.is_overridden("TASKS")


if task is not None:
    @task()
    def deliver_events(event_ids: list[int]) -> list[int]:
        return list(deliver(event_ids))
