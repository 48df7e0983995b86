"""Opening a payment: saved first, then asked of the service, failed with a reason when that goes wrong."""

from __future__ import annotations

import logging
from decimal import Decimal

from django.contrib.contenttypes.models import ContentType
from django.core.exceptions import ImproperlyConfigured
from django.db import DatabaseError, IntegrityError, connection, models, transaction
from django.utils import timezone

from . import states, transport
from .amounts import checked_amount
from .callbacks import apply_unmatched
from .conf import get_config
from .errors import PaymentError
from .locking import caller_holds_transaction
from .models import Payment
from .stored import DETAIL_LIMIT, text

log = logging.getLogger("zentov_pay_django")
MODES = ("split", "direct")


def _require_str(name: str, value: object, limit: int) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if len(value) > limit:
        raise ValueError(f"{name} is longer than {limit} characters")
    if text(value) != value:
        raise ValueError(f"{name} holds a NUL or an unpaired surrogate, which a database does not keep")


_UNSTORED = "the reason could not be stored (see the log)"


def _fail(payment: Payment, reason: str) -> PaymentError:
    """Saves the payment as failed with ``reason`` and returns the error to raise; never raises itself.

    Should the database refuse the write, it is tried again on a usable
    connection (a dropped one is replaced), then with a reason of the app's own:
    a payment that could not be opened is left pending (with no order id, for
    ``zentov_pay_sync`` to fail later) only when the database takes no write at all.
    """
    reason = text(reason, DETAIL_LIMIT)
    for stored_reason in (reason, reason, _UNSTORED):
        try:
            with transaction.atomic():
                Payment.objects.filter(pk=payment.pk, state=states.INITIAL).update(
                    state="failed", reason=stored_reason, updated_at=timezone.now())
        except DatabaseError:
            log.exception("payment %s: could not store that it failed", payment.reference)
            if not connection.in_atomic_block:  # a dropped connection: the next query opens a new one
                connection.close_if_unusable_or_obsolete()
            continue
        payment.state, payment.reason = "failed", stored_reason
        break
    else:
        log.error("payment %s could not be opened and stays pending without an order id: %s", payment.reference,
                  reason)
    log.warning("payment %s could not be opened: %s", payment.reference, reason)
    return PaymentError(payment, reason)


IN_TRANSACTION = ("start_payment was called inside a transaction (transaction.atomic(), or a view under"
                  " ATOMIC_REQUESTS): nothing was saved or sent. The payment must be committed before the service"
                  " is asked, or its callback finds no payment, and a rollback would lose an order the service has"
                  " opened. Call it outside the transaction; decorate such a view with"
                  " @transaction.non_atomic_requests")


def _reply_problem(order_id: object, pay_url: object) -> str:
    if not isinstance(order_id, str) or not order_id:
        return f"the service's reply has no order_id: {text(repr(order_id), 100)}"
    if len(order_id) > 64 or not order_id.isprintable():
        return f"the service's order_id is over 64 characters or unprintable: {text(repr(order_id), 100)}"
    if not isinstance(pay_url, str) or not pay_url.startswith(("https://", "http://")):
        return f"the service's reply has no http(s) pay_url: {text(repr(pay_url), 100)}"
    if len(pay_url) > 2048:
        return "the service's pay_url is longer than 2048 characters"
    if not pay_url.isprintable() or " " in pay_url:
        return f"the service's pay_url holds a blank or an unprintable character: {text(repr(pay_url), 100)}"
    return ""


def start_payment(amount: Decimal | int, currency: str, recipient_account: str = "", *, pay_mode: str = "split",
                  return_url: str | None = None, reference: str | None = None,
                  for_object: models.Model | None = None) -> Payment:
    """Opens a payment and returns it with ``order_id`` and ``pay_url`` set; send the payer to ``pay_url``.

    ``amount`` is a finite positive ``Decimal`` that a double represents exactly
    (``Decimal("10.50")``; never a float). Wrong arguments (or a ``reference``
    that another payment has) raise ``TypeError`` or ``ValueError`` and save
    nothing. Otherwise the ``Payment`` is saved first; if the service cannot be
    reached, refuses, or answers without an order id and a payment URL, it is
    saved as failed with the reason and ``PaymentError`` is raised (a missing
    ``ZENTOV_PAY["NOTIFY_URL"]`` or missing credentials too). Called inside a
    transaction (``atomic()``, ``ATOMIC_REQUESTS``) it saves and sends nothing and
    raises ``PaymentError`` whose ``payment`` is unsaved (``pk`` is None).

    ``pay_mode="direct"`` is a plain shop: the money goes to the shop's own
    merchant account (the one its credentials belong to) and
    ``recipient_account`` is not needed. ``"split"`` (the default) is a
    marketplace: the service pays a share of each payment to
    ``recipient_account``, the seller's account with the service, which it
    then requires. ``for_object`` is the shop's own saved object the payment is for
    (an order, say): ``Payment.objects.for_object(order)`` finds its payments.
    """
    amount = checked_amount(amount)
    _require_str("currency", currency, 16)
    _require_str("recipient_account", recipient_account, 255)
    if pay_mode not in MODES:
        raise ValueError(f"pay_mode must be 'split' or 'direct', not {pay_mode!r}")
    if pay_mode == "split" and not recipient_account.strip():
        raise ValueError("pay_mode 'split' (the default, for a marketplace) pays a share to recipient_account, the"
                         " seller's account with the service: give it, or pass pay_mode='direct' for a plain shop"
                         " whose money goes to its own merchant account")
    if return_url is not None:
        _require_str("return_url", return_url, 2048)
    if reference is not None:
        _require_str("reference", reference, 64)
    fields: dict[str, object] = dict(amount=amount, currency=currency, recipient=recipient_account, mode=pay_mode,
                                     return_url=return_url or "")
    if reference is not None:
        fields["reference"] = reference
    if for_object is not None:
        if not isinstance(for_object, models.Model) or for_object.pk is None:
            raise TypeError(f"for_object must be a saved model instance, not {for_object!r}")
        fields["content_type"] = ContentType.objects.get_for_model(for_object)
        fields["object_id"] = str(for_object.pk)
    if caller_holds_transaction():
        # Saving the payment as failed would be rolled back with the caller's transaction: it stays unsaved.
        log.error("payment not started: %s", IN_TRANSACTION)
        raise PaymentError(Payment(**fields, state="failed", reason=IN_TRANSACTION), IN_TRANSACTION)
    notify_url = get_config().notify_url
    try:
        with transaction.atomic():
            payment = Payment.objects.create(**fields)
    except IntegrityError:
        if reference is not None and Payment.objects.filter(reference=reference).exists():
            raise ValueError(f"reference {reference!r} already names a payment") from None
        raise
    if not notify_url:
        raise _fail(payment, "ZENTOV_PAY['NOTIFY_URL'] is not set: set it in settings.py to the absolute URL of"
                             " the notify view (e.g. 'https://shop.example.com/zentov/notify/'); the service"
                             " posts its callbacks there")
    try:
        result = transport.call("create_payment", float(amount), currency, recipient_account, notify_url,
                                pay_mode=pay_mode, return_url=return_url)
        order_id, pay_url = result.order_id, result.pay_url
    except Exception as exc:  # urllib, http.client, the service's refusal, missing credentials ...
        detail = (str(exc) if isinstance(exc, (RuntimeError, TimeoutError, transport.ServiceUnreachable,
                                            ImproperlyConfigured))
                  else f"{type(exc).__name__}: {exc}")
        raise _fail(payment, detail) from exc
    except BaseException as exc:  # an internal failure of the module, or an interrupt: never left pending
        _fail(payment, f"{type(exc).__name__}: {exc}")
        raise
    problem = _reply_problem(order_id, pay_url)
    if problem:
        raise _fail(payment, problem)
    payment.order_id, payment.pay_url = order_id, pay_url
    try:
        with transaction.atomic():
            payment.save(update_fields=["order_id", "pay_url", "updated_at"])
    except DatabaseError as exc:
        payment.order_id, payment.pay_url = None, ""
        if isinstance(exc, IntegrityError):
            raise _fail(payment, f"the service's order_id {order_id!r} already belongs to another payment") from exc
        # The service has the order and no payment names it: the reason names it, for a person.
        raise _fail(payment, f"the service opened order {order_id!r}, but it could not be stored:"
                             f" {type(exc).__name__}: {exc}") from exc
    payment.refresh_from_db(fields=["state", "reason"])
    if payment.state != states.INITIAL:
        # Failed meanwhile (zentov_pay_sync fails a payment whose start_payment has gone silent for far longer
        # than any call takes). The order id stays on it, so the order's callbacks find it and are loud.
        log.error("payment %s was %s before the service's order %s was stored: %s", payment.reference,
                  payment.state, order_id, payment.reason)
        raise PaymentError(payment, f"the service opened order {order_id!r} after the payment was already"
                                    f" {payment.state}: {payment.reason}")
    try:
        apply_unmatched(order_id)  # a callback that came before this commit
    except Exception:  # the payment is open; zentov_pay_sync applies what is kept
        log.exception("payment %s: kept callbacks of %s not applied now", payment.reference, order_id)
    return payment
