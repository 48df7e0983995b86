"""The payer's return page: the payment's truth at once, though the service's callback may come later.

The service sends the payer back to ``return_url`` as soon as they have paid, and
its callback often arrives a moment after. ``refresh_on_return`` asks the service
(``query_order``, under the same trust rules as every refresh) while the payment
is still pending, at most once per ``REFRESH_INTERVAL`` whoever asks how often
(``refresh.refresh_when_due``); ``status_url`` is a JSON endpoint the page can poll, and the
``{% payment_status payment %}`` tag (``{% load zentov_pay %}``) renders the
state and polls it until the payment is no longer pending.
"""

from __future__ import annotations

import logging

from asgiref.sync import sync_to_async
from django.core import signing
from django.db import DatabaseError, connections
from django.urls import reverse
from django.utils.translation import gettext_lazy as _

from . import states
from .errors import PaymentError
from .models import Payment
from .refresh import refresh_when_due

log = logging.getLogger("zentov_pay_django")
_SALT = "zentov_pay_django.status"
MONEY_IN = ("paid", "settled")  # the states in which the payment's money is with the shop
NOT_OPENED = _("the payment could not be opened")  # in the payer's language, as the label is


def refresh_on_return(payment: Payment) -> Payment:
    """Refreshes a pending payment from the service and returns it; for the page the payer returns to.

    A payment that is not pending (or has no order id) is returned as it is, and
    so is one the service was asked about less than ``REFRESH_INTERVAL`` ago or
    is being asked about now (by another request of this process). The
    service's answer moves the payment only when it names this payment's order
    and exact amount, as for ``refresh_payment``; a service that cannot be asked,
    an answer that is refused or a database error is logged and leaves the
    payment as stored: a return page always has something true to show.
    """
    if payment.state != states.INITIAL or not payment.order_id:
        return payment
    try:
        refresh_when_due(payment)
    except PaymentError as exc:
        log.warning("payment %s not refreshed on return: %s", payment.pk, exc.reason)
    except DatabaseError as exc:
        log.warning("payment %s not refreshed on return: %s: %s", payment.pk, type(exc).__name__, exc)
    return payment


async def arefresh_on_return(payment: Payment) -> Payment:
    """``refresh_on_return`` for async views: ``payment = await arefresh_on_return(payment)``.

    A payment that is not pending comes back at once, without leaving the event
    loop. A pending one is refreshed in a thread of its own, not on the request's
    one sync thread (``thread_sensitive=False``), so a slow service holds that
    thread only: other awaits of the request, and every other request, go on.
    That is safe here: the refresh runs in autocommit (its few writes are
    short ``atomic()`` blocks that end before it returns, so no transaction is
    open on the thread it leaves), the client is shared and thread-safe, and
    the call's time limit and key guard live in a context variable of the call
    (``transport``). The thread's database connection is closed when it is done:
    no request's end ever reaches that thread to close it. A test of it needs
    ``django_db(transaction=True)``, since another thread does not see a test's
    uncommitted rows.
    """
    if payment.state != states.INITIAL or not payment.order_id:
        return payment
    return await sync_to_async(_refresh_on_return_off_loop, thread_sensitive=False)(payment)


def _refresh_on_return_off_loop(payment: Payment) -> Payment:
    try:
        return refresh_on_return(payment)
    finally:
        connections.close_all()  # this thread's own connections


def status_token(payment: Payment) -> str:
    """A signed token naming the payment, for its status URL: nobody can guess another payment's."""
    return signing.Signer(salt=_SALT).sign(payment.reference)


def payment_for_token(token: str) -> Payment | None:
    """The payment a token from ``status_token`` names; None when the token is forged or names none."""
    try:
        reference = signing.Signer(salt=_SALT).unsign(token)
    except signing.BadSignature:
        return None
    return Payment.objects.filter(reference=reference).first()


def status_url(payment: Payment) -> str:
    """The path of the payment's JSON status (``GET``), for the return page to poll."""
    return reverse("zentov_pay_django:status", args=[status_token(payment)])


def public_reason(payment: Payment) -> str:
    """Why the payment failed, closed or was refunded, as anyone holding its status URL may read it.

    With an order id, the reason is the service's own about this order (its
    callback or ``query_order``): the payer's business. Without one, the
    payment failed here, and its reason names the shop's settings and the
    service's address: the payer is told only that it could not be opened.
    """
    if not payment.reason:
        return ""
    return payment.reason[:200] if payment.order_id else str(NOT_OPENED)


def status_data(payment: Payment) -> dict[str, object]:
    """What the status endpoint answers about a payment: public facts only."""
    info = states.BY_NAME[payment.state]
    return {"reference": payment.reference, "state": payment.state, "label": info.label,
            "paid": payment.state in MONEY_IN, "final": info.final, "reason": public_reason(payment)}
