"""Amounts: what the app accepts from the shop and what it reads from the service."""

from __future__ import annotations

import re
from decimal import Decimal

from .models import Payment

# A plain decimal as the service writes amounts: digits, at most one point, no sign or exponent.
_PLAIN_DECIMAL = re.compile(r"\A[0-9]{1,64}(?:\.[0-9]{1,64})?\Z")
_MAX_INTEGER_DIGITS = Payment.AMOUNT_DIGITS - Payment.AMOUNT_PLACES
SIGNIFICANT_DIGITS = 15


def _fits_field(value: Decimal) -> bool:
    # 15 significant digits: SQLite keeps decimals as doubles and Django reads them back
    # to 15 digits, so a longer amount would come back as another one.
    sign, digits, exponent = value.as_tuple()
    return (-exponent <= Payment.AMOUNT_PLACES and value.adjusted() < _MAX_INTEGER_DIGITS
            and len(digits) <= SIGNIFICANT_DIGITS)


def parse_amount(text: str) -> Decimal | None:
    """The decimal a service amount text names, or None unless it is a plain finite decimal that fits a Payment."""
    if not _PLAIN_DECIMAL.match(text):
        return None
    value = Decimal(text)
    return value if _fits_field(value.normalize()) else None


def checked_amount(amount: object) -> Decimal:
    """``amount`` as a Decimal that survives ``float()`` exactly and fits a Payment; raises otherwise."""
    if isinstance(amount, bool) or not isinstance(amount, (Decimal, int)):
        raise TypeError(f"amount must be a Decimal (or int), not {type(amount).__name__}")
    value = Decimal(amount)
    if not value.is_finite() or value <= 0:
        raise ValueError(f"amount must be a finite Decimal greater than 0, got {value}")
    if not _fits_field(value.normalize()):
        raise ValueError(
            f"amount {value} does not fit: at most {SIGNIFICANT_DIGITS} significant digits,"
            f" {_MAX_INTEGER_DIGITS} before the point and {Payment.AMOUNT_PLACES} after it"
        )
    # The module sends a double; it must name this very amount, or the payer pays another one.
    if Decimal(repr(float(value))) != value:
        raise ValueError(f"amount {value} has no exact double form; it would be sent as {float(value)!r}")
    return value


def amount_text(value: Decimal) -> str:
    """An amount as people write it: ``10.5``, not ``10.50000000``."""
    return format(value.normalize(), "f")
