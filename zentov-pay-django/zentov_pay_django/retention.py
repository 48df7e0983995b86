"""Retention: how long receipts and delivered events are kept."""

from __future__ import annotations

from datetime import timedelta

from django.utils import timezone

from .models import CallbackReceipt, PaymentEvent


def prune(days: int) -> tuple[int, int]:
    """Deletes receipts and delivered events older than ``days`` days; returns how many of each."""
    before = timezone.now() - timedelta(days=days)
    receipts, _ = CallbackReceipt.objects.filter(received_at__lt=before).delete()
    events, _ = PaymentEvent.objects.filter(created_at__lt=before, delivered_at__isnull=False).delete()
    return receipts, events
