"""Text the app stores: one function makes any text from outside fit every database's text columns."""

from __future__ import annotations


def text(value: str, limit: int | None = None) -> str:
    """``value`` as a database text column keeps it everywhere (PostgreSQL refuses NUL), cut at ``limit``."""
    if "\x00" in value:
        value = value.replace("\x00", "\\x00")
    return value[:limit] if limit else value
