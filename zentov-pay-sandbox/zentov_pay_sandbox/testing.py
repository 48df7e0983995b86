"""Helpers for the tests of an app that takes Zentov Pay callbacks; standard library only.

Sign a callback body the way the service does, to unit-test a notify view
without running the sandbox::

    from zentov_pay_sandbox.testing import make_callback

    body, headers = make_callback(SPONSOR_KEY, order_id="ord_1", status="paid", amount="10.5")
    response = client.post("/zentov/notify/", body, content_type="application/json", headers=headers)

:func:`callback_text` gives the body alone, with any member changed or left out.
:func:`serve_app` serves the app under test on 127.0.0.1 as the sandbox's notify target
(it needs waitress, or uvicorn for an ASGI app, imported only when called).
"""

from __future__ import annotations

from contextlib import AbstractContextManager
from typing import Any, Literal

from .callbacks import MEMBERS, callback_body, callback_payload
from .signing import SIGNATURE_HEADER, body_signature


def _bytes(body: str | bytes) -> bytes:
    if isinstance(body, str):
        return body.encode("utf-8")
    if isinstance(body, (bytes, bytearray, memoryview)):
        return bytes(body)
    raise TypeError(f"body must be str or bytes, not {type(body).__name__}")


def sign_callback(body: str | bytes, sponsor_key: str) -> str:
    """The X-Zentov-Signature of `body`: lower-case hex HMAC-SHA256 of its (UTF-8) bytes under sponsor_key."""
    return body_signature(sponsor_key, _bytes(body))


def callback_headers(body: str | bytes, sponsor_key: str) -> dict[str, str]:
    """Headers of a callback POST carrying `body`, signed with sponsor_key."""
    return {"Content-Type": "application/json", SIGNATURE_HEADER: sign_callback(body, sponsor_key)}


def callback_text(*, order_id: str = "ord_test", status: str = "paid", **members: str | None) -> str:
    """The body of a callback as the service writes it, as text.

    Members not given take the values of :func:`make_callback`; a member given as
    None is left out (to test a callback that lacks it); other names are added.
    Composed by the same code as the service's own callbacks, so the bytes match.
    """
    known = {name: value for name, value in members.items() if name in MEMBERS and name not in ("status", "order_id")}
    payload: dict[str, str | None] = dict(
        callback_payload(
            status=status,
            order_id=order_id,
            amount=_DEFAULTS["amount"],
            currency=_DEFAULTS["currency"],
            pay_mode=_DEFAULTS["pay_mode"],
            settle_amount=_DEFAULTS["settle_amount"],
            reason=_DEFAULTS["reason"],
            expired=_DEFAULTS["expired"],
        )
    )
    payload.update(known)
    payload.update({name: value for name, value in members.items() if name not in MEMBERS})
    return callback_body({name: value for name, value in payload.items() if value is not None}).decode("utf-8")


_DEFAULTS = {
    "amount": "10.5",
    "currency": "CNY",
    "pay_mode": "split",
    "settle_amount": "0",
    "reason": "",
    "expired": "false",
}


def make_callback(
    sponsor_key: str,
    *,
    order_id: str,
    status: str,
    amount: str = "10.5",
    currency: str = "CNY",
    pay_mode: str = "split",
    settle_amount: str = "0",
    reason: str = "",
    expired: str = "false",
    notify_id: str | None = None,
    **extra: str,
) -> tuple[str, dict[str, str]]:
    """A callback as the service would send it: (body text, headers). Every member is a string.

    `notify_id` defaults to ``<order_id>-1``; `extra` adds members (or replaces them).
    """
    body = callback_text(
        order_id=order_id,
        status=status,
        amount=amount,
        currency=currency,
        pay_mode=pay_mode,
        settle_amount=settle_amount,
        reason=reason,
        expired=expired,
        notify_id=notify_id if notify_id is not None else f"{order_id}-1",
        **extra,
    )
    return body, callback_headers(body, sponsor_key)


def serve_app(app: Any, *, interface: Literal["auto", "wsgi", "asgi"] = "auto") -> AbstractContextManager[str]:
    """Serves a WSGI or ASGI app on a free 127.0.0.1 port for a ``with`` block, which gets its base URL.

    ``with serve_app(create_app()) as shop_url: ...``; see :mod:`zentov_pay_sandbox.app_server`.
    In a pytest test, the ``zentov_serve_app`` fixture does the same.
    """
    from .app_server import serve_app as serve  # waitress (or uvicorn) only now

    return serve(app, interface=interface)
