"""Faults the sandbox can inject on purpose, so that an app can meet a misbehaving service.

A set of faults applies to a whole run (``Sandbox(faults=...)``, ``--fault-...``
flags) or to one community (``Sandbox.set_faults``, ``POST /_sandbox/faults``, the
dashboard), which then replaces the run's set for that community's requests and
callbacks.

This module owns every fault's name, kind and descriptions (:data:`OPTIONS`) and
the marks a fault leaves on a callback delivery (:class:`Mark`); the command line
flags, the dashboard's switches and the listings are all made from them.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, fields, replace
from enum import StrEnum
from typing import Any, Iterable, Mapping

MAX_DELAY = 600.0


@dataclass(frozen=True)
class Option:
    """How one fault is shown and switched."""

    name: str
    seconds: bool
    """A number of seconds (0..MAX_DELAY) rather than an on/off switch."""
    help: str
    """What it does, for a flag's help and a dashboard label."""
    active: str = ""
    """What is shown while it is on; formatted with the faults' members (empty: never shown alone)."""


OPTIONS: tuple[Option, ...] = (
    Option("api_error", False, "the client API answers HTTP 500", "client API answers HTTP 500"),
    Option("api_delay", True, "the client API answers this many seconds late", "client API answers after {api_delay:g} s"),
    Option("duplicate_callbacks", False, "send each callback twice", "each callback sent twice"),
    Option(
        "late_callbacks",
        False,
        "hold a callback back until the order's next callback has gone",
        "callbacks held back until the next one (at most {late_hold:g} s)",
    ),
    Option("late_hold", True, "longest hold of a late callback, in seconds"),
    Option(
        "bad_signature",
        False,
        "sign each callback's first attempt with a wrong key",
        "first attempt of each callback badly signed",
    ),
)


class Mark(StrEnum):
    """What a fault did to one callback delivery, as stored with it."""

    LATE = "late"
    BAD_SIGNATURE = "bad-signature"
    DUPLICATE = "duplicate"

    @property
    def description(self) -> str:
        return _MARK_TEXT[self]


_MARK_TEXT = {
    Mark.LATE: "held back until the order's next callback",
    Mark.BAD_SIGNATURE: "first attempt badly signed",
    Mark.DUPLICATE: "second copy",
}


def join_marks(marks: Iterable[Mark]) -> str:
    return ",".join(marks)


def split_marks(text: str) -> list[Mark]:
    """The marks of a delivery from its stored text (unknown words, from a newer version, are skipped)."""
    known = {m.value for m in Mark}
    return [Mark(word) for word in text.split(",") if word in known]


@dataclass(frozen=True)
class Faults:
    api_error: bool = False
    """The client API (create and query) answers HTTP 500 without looking at the request."""

    api_delay: float = 0.0
    """Seconds the client API waits before it answers (0 = at once)."""

    duplicate_callbacks: bool = False
    """Every callback is delivered twice, byte for byte (same notify_id)."""

    late_callbacks: bool = False
    """Every other callback of an order is held back until the order's next callback has been
    sent, so it arrives after a later state's; it goes anyway after ``late_hold`` seconds."""

    late_hold: float = 30.0
    """Longest hold of a late callback, in seconds."""

    bad_signature: bool = False
    """The first attempt of every callback carries a wrong signature; retries carry the right one."""

    def __post_init__(self) -> None:
        for option in OPTIONS:
            value = getattr(self, option.name)
            if not option.seconds:
                if not isinstance(value, bool):
                    raise ValueError(f"{option.name} must be true or false, got {value!r}")
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ValueError(f"{option.name} must be a number of seconds, got {value!r}")
            if not 0 <= value <= MAX_DELAY:
                raise ValueError(f"{option.name} must lie between 0 and {MAX_DELAY:g} seconds, got {value!r}")
            object.__setattr__(self, option.name, float(value))

    @classmethod
    def coerce(cls, value: Faults | Mapping[str, Any] | None) -> Faults:
        if value is None:
            return cls()
        if isinstance(value, Faults):
            return value
        return cls().updated(value)

    def updated(self, changes: Mapping[str, Any]) -> Faults:
        """A copy with `changes` applied; unknown names and wrong types raise ValueError."""
        known = {f.name for f in fields(self)}
        unknown = sorted(set(changes) - known, key=str)
        if unknown:
            raise ValueError(f"unknown fault {', '.join(map(repr, unknown))}; known: {', '.join(sorted(known))}")
        return replace(self, **dict(changes))

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)

    def active(self) -> list[str]:
        """Short descriptions of the faults that are switched on."""
        members = self.to_dict()
        return [o.active.format(**members) for o in OPTIONS if o.active and members[o.name]]

    def callback_marks(self, held: bool) -> tuple[list[Mark], bool]:
        """The marks of a new callback's first delivery, and whether a second copy goes too.

        `held`: an earlier callback of the order is being held back already (only every
        other callback is).
        """
        marks = []
        if self.late_callbacks and not held:
            marks.append(Mark.LATE)
        if self.bad_signature:
            marks.append(Mark.BAD_SIGNATURE)
        return marks, self.duplicate_callbacks


assert [o.name for o in OPTIONS] == [f.name for f in fields(Faults)]
