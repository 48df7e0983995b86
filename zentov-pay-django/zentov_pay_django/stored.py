"""Text the app stores: one function makes any text from outside fit every database's text columns.

PostgreSQL's text refuses NUL, and neither PostgreSQL nor SQLite can take a
lone surrogate (a ``str`` may hold one: ``json.loads('"\\ud800"')``), which
UTF-8 cannot encode. ``text`` writes each such character as its escape
(``\\x00``, ``\\ud800``), joins a high and a low surrogate that stand side by
side into the character they make, and cuts at ``limit`` characters between
whole characters and whole escapes.
"""

from __future__ import annotations

import re

DETAIL_LIMIT = 2000  # characters kept of a reason or detail the app writes, the outside's text quoted in it

# NUL and every surrogate; a str holds surrogates only when something put them there unpaired.
_UNSTORABLE = re.compile("[\x00\ud800-\udfff]")
_PAIR = re.compile("[\ud800-\udbff][\udc00-\udfff]")


def _joined(pair: re.Match[str]) -> str:
    high, low = map(ord, pair.group())
    return chr(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00))


def _escape(char: str) -> str:
    return "\\x00" if char == "\x00" else f"\\u{ord(char):04x}"


def text(value: str, limit: int | None = None) -> str:
    """``value`` as every database's text column keeps it, cut at ``limit`` characters (None: whole).

    Never raises for a ``str``; the result has no NUL and no surrogate and is at
    most ``limit`` characters long; applying it again changes nothing.
    """
    if limit is not None and limit < 0:
        raise ValueError(f"limit must be 0 or more, not {limit}")
    if limit is not None:
        value = value[:limit + 1]  # escapes only lengthen, and a pair needs its second half
    if _UNSTORABLE.search(value) is None:
        return value[:limit]
    value = _PAIR.sub(_joined, value)
    kept: list[str] = []
    room = len(value) * 6 if limit is None else limit  # an escape is at most six characters
    position = 0
    for match in _UNSTORABLE.finditer(value):
        plain = value[position:match.start()]
        escape = _escape(match.group())
        if len(plain) + len(escape) > room:  # a plain run may be cut anywhere; an escape is whole or absent
            kept.append(plain[:room])
            return "".join(kept)
        kept += (plain, escape)
        room -= len(plain) + len(escape)
        position = match.end()
    kept.append(value[position:][:room])
    return "".join(kept)
