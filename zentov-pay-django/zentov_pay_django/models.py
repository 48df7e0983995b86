from __future__ import annotations

import uuid

from django.contrib.contenttypes.fields import GenericForeignKey
from django.contrib.contenttypes.models import ContentType
from django.db import models
from django.utils import timezone
from django.utils.translation import gettext_lazy as _

from . import states


def _new_reference() -> str:
    return uuid.uuid4().hex


class PaymentQuerySet(models.QuerySet["Payment"]):
    def for_object(self, obj: models.Model) -> PaymentQuerySet:
        """The payments started with ``start_payment(..., for_object=obj)``, newest first."""
        return self.filter(content_type=ContentType.objects.get_for_model(obj), object_id=str(obj.pk))


class PaymentManager(models.Manager["Payment"]):
    def get_queryset(self) -> PaymentQuerySet:
        return PaymentQuerySet(self.model, using=self._db)

    def for_object(self, obj: models.Model) -> PaymentQuerySet:
        """The payments started with ``start_payment(..., for_object=obj)``, newest first."""
        return self.get_queryset().for_object(obj)


class Payment(models.Model):
    """One payment order: what the shop asked for and the service's state as last known.

    ``state`` only moves forward (see ``states.decide``); it changes through verified
    callbacks and ``query_order`` answers that name this payment, never through anything else.
    """

    State = models.TextChoices("State", [(name.upper(), (name, label)) for name, label in states.CHOICES])

    class Mode(models.TextChoices):
        SPLIT = "split", _("Split")
        DIRECT = "direct", _("Direct")

    AMOUNT_DIGITS = 24
    AMOUNT_PLACES = 8

    reference = models.CharField(_("reference"), max_length=64, unique=True, default=_new_reference,
                                 help_text=_("The shop's own id of this payment"))
    order_id = models.CharField(_("service order id"), max_length=64, unique=True, null=True, blank=True)
    amount = models.DecimalField(_("amount"), max_digits=AMOUNT_DIGITS, decimal_places=AMOUNT_PLACES)
    currency = models.CharField(_("currency"), max_length=16)
    recipient = models.CharField(_("recipient"), max_length=255, blank=True)
    mode = models.CharField(_("mode"), max_length=8, choices=Mode.choices, default=Mode.SPLIT)
    return_url = models.URLField(_("return URL"), max_length=2048, blank=True)
    pay_url = models.URLField(_("payment page URL"), max_length=2048, blank=True)

    state = models.CharField(_("state"), max_length=16, choices=State.choices, default=states.INITIAL, db_index=True)
    reason = models.TextField(_("reason"), blank=True, help_text=_("Why it failed, closed or was refunded"))
    settle_amount = models.DecimalField(_("settle amount"), max_digits=AMOUNT_DIGITS, decimal_places=AMOUNT_PLACES,
                                        null=True, blank=True)
    pay_status = models.IntegerField(_("pay status"), default=0)
    pay_status_text = models.CharField(_("pay status text"), max_length=64, blank=True)
    settle_status = models.IntegerField(_("settle status"), default=0)
    settle_status_text = models.CharField(_("settle status text"), max_length=64, blank=True)
    refund_status = models.IntegerField(_("refund status"), default=0)
    refund_status_text = models.CharField(_("refund status text"), max_length=64, blank=True)

    created_at = models.DateTimeField(_("created at"), auto_now_add=True)
    updated_at = models.DateTimeField(_("updated at"), auto_now=True)
    paid_at = models.DateTimeField(_("paid at"), null=True, blank=True)
    # When the service was last asked about it (query_order): public pages ask at most once per
    # REFRESH_INTERVAL, and zentov_pay_sync asks the longest-unasked first.
    refreshed_at = models.DateTimeField(_("refreshed at"), null=True, blank=True)
    # What verified reports that contradicted it said (changes.apply): each is an anomaly once.
    contradictions = models.JSONField(_("contradictions"), default=list, blank=True)

    # The shop's own object the payment is for (start_payment's for_object), any model, any primary key.
    content_type = models.ForeignKey(ContentType, verbose_name=_("content type"), null=True, blank=True,
                                     on_delete=models.PROTECT,
                                     related_name="+")
    object_id = models.CharField(_("object id"), max_length=255, blank=True)
    for_object = GenericForeignKey("content_type", "object_id")

    objects = PaymentManager()

    class Meta:
        verbose_name = _("payment")
        verbose_name_plural = _("payments")
        ordering = ["-created_at", "-id"]
        indexes = [models.Index(fields=["content_type", "object_id"], name="zentov_payment_for_object")]

    def __str__(self) -> str:
        amount = format(self.amount.normalize(), "f") if self.amount is not None else "?"
        return f"{self.order_id or self.reference} {amount} {self.currency} ({self.state})"


class CallbackReceipt(models.Model):
    """Every request the notify view received, as received, and what became of it."""

    class Outcome(models.TextChoices):
        APPLIED = "applied", _("Applied")
        DUPLICATE = "duplicate", _("Duplicate (payment already there)")
        STALE = "stale", _("Late (payment already further)")
        ANOMALY = "anomaly", _("Anomaly (contradicts what is known)")
        UNMATCHED = "unmatched", _("Verified, payment not known yet")
        REFUSED = "refused", _("Refused")

    BODY_LIMIT = 64 * 1024  # bytes kept of a body that did not verify

    received_at = models.DateTimeField(_("received at"), auto_now_add=True, db_index=True)
    body = models.BinaryField(_("body"), help_text=_("The raw body, byte for byte (an unverified one up to 64 KiB)"))
    body_length = models.PositiveBigIntegerField(_("body length"), default=0,
                                                 help_text=_("The length of the whole body in bytes"))
    body_sha256 = models.CharField(_("body SHA-256"), max_length=64, blank=True,
                                   help_text=_("The SHA-256 of the whole body"))
    signature = models.TextField(_("signature"), blank=True,
                                 help_text=_("The signature header as received, its first 1024 characters"
                                             " (NUL as \\x00)"))
    verified = models.BooleanField(_("verified"), default=False)
    outcome = models.CharField(_("outcome"), max_length=16, choices=Outcome.choices, default=Outcome.REFUSED,
                               db_index=True)
    detail = models.TextField(_("detail"), blank=True, help_text=_("Why it was refused, or what it changed"))
    # What the body claims: verified when `verified` is set, only claimed otherwise.
    order_id = models.CharField(_("order id"), max_length=255, blank=True, db_index=True)
    status = models.CharField(_("status"), max_length=64, blank=True)
    notify_id = models.CharField(_("notify id"), max_length=255, blank=True)
    payment = models.ForeignKey(Payment, verbose_name=_("payment"), null=True, blank=True, on_delete=models.SET_NULL,
                                related_name="receipts")

    class Meta:
        verbose_name = _("callback receipt")
        verbose_name_plural = _("callback receipts")
        ordering = ["-received_at", "-id"]

    def __str__(self) -> str:
        return f"{self.received_at:%Y-%m-%d %H:%M:%S} {self.order_id or '?'} {self.status or '?'}: {self.outcome}"

    @property
    def body_text(self) -> str:
        return bytes(self.body).decode("utf-8", "backslashreplace")


class PaymentEvent(models.Model):
    """A state a payment reached, or an anomaly, written in the transaction that found it.

    Delivered to the receivers of its signal after that transaction commits, and
    again (``zentov_pay_sync``, ``zentov_pay_deliver``) until every receiver has
    returned without raising: at least once. ``event_id`` is stable across
    deliveries, for receivers to recognise one they have handled. While its
    receivers run, a deliverer holds it (``claimed_by``) until ``claimed_until``;
    once that has passed, another may take it over (see ``delivery``).
    """

    Kind = models.TextChoices("Kind", [(name.upper(), (name, label)) for name, label in states.CHOICES[1:]]
                              + [("ANOMALY", (states.ANOMALY, _("Anomaly")))])

    event_id = models.UUIDField(_("event id"), unique=True, default=uuid.uuid4, editable=False)
    payment = models.ForeignKey(Payment, verbose_name=_("payment"), on_delete=models.PROTECT, related_name="events")
    kind = models.CharField(_("kind"), max_length=16, choices=Kind.choices)
    skipped = models.CharField(_("skipped states"), max_length=64, blank=True,
                               help_text=_("States the payment jumped over, not announced"))
    detail = models.TextField(_("detail"), blank=True)
    created_at = models.DateTimeField(_("created at"), default=timezone.now)
    delivered_at = models.DateTimeField(_("delivered at"), null=True, blank=True, db_index=True)
    superseded = models.BooleanField(_("superseded"), default=False,
                                     help_text=_("Not sent: the payment was refunded before delivery"))
    attempts = models.PositiveIntegerField(_("attempts"), default=0)
    last_error = models.TextField(_("last error"), blank=True,
                                  help_text=_("Why its last delivery failed; empty once delivered"))
    claimed_by = models.CharField(_("claimed by"), max_length=255, blank=True,
                                  help_text=_("The deliverer running its receivers now (host:process:attempt)"))
    claimed_until = models.DateTimeField(_("claimed until"), null=True, blank=True,
                                         help_text=_("When that deliverer's hold runs out"
                                                     " (ZENTOV_PAY['DELIVERY_LEASE'])"))

    class Meta:
        verbose_name = _("payment event")
        verbose_name_plural = _("payment events")
        ordering = ["id"]

    def __str__(self) -> str:
        return f"{self.kind} of payment {self.payment_id} ({'delivered' if self.delivered_at else 'undelivered'})"
