"""Faults the sandbox can inject on purpose, so that an app can meet a misbehaving service.

A set of faults applies to a whole run (``Sandbox(faults=...)``, ``--fault-...``
flags) or to one community (``Sandbox.set_faults``, ``POST /_sandbox/faults``, the
dashboard), which then replaces the run's set for that community's requests and
callbacks.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, fields, replace
from typing import Any, Mapping

MAX_DELAY = 600.0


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
        for name in ("api_delay", "late_hold"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ValueError(f"{name} must be a number of seconds, got {value!r}")
            if not 0 <= value <= MAX_DELAY:
                raise ValueError(f"{name} must lie between 0 and {MAX_DELAY:g} seconds, got {value!r}")
            object.__setattr__(self, name, float(value))
        for name in ("api_error", "duplicate_callbacks", "late_callbacks", "bad_signature"):
            if not isinstance(getattr(self, name), bool):
                raise ValueError(f"{name} must be true or false, got {getattr(self, name)!r}")

    @classmethod
    def coerce(cls, value: "Faults | Mapping[str, Any] | None") -> "Faults":
        if value is None:
            return cls()
        if isinstance(value, Faults):
            return value
        return cls().updated(value)

    def updated(self, changes: Mapping[str, Any]) -> "Faults":
        """A copy with `changes` applied; unknown names and wrong types raise ValueError."""
        known = {f.name for f in fields(self)}
        unknown = sorted(set(changes) - known)
        if unknown:
            raise ValueError(f"unknown fault {', '.join(map(repr, unknown))}; known: {', '.join(sorted(known))}")
        return replace(self, **dict(changes))

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)

    def active(self) -> list[str]:
        """Short descriptions of the faults that are switched on."""
        out = []
        if self.api_error:
            out.append("client API answers HTTP 500")
        if self.api_delay:
            out.append(f"client API answers after {self.api_delay:g} s")
        if self.duplicate_callbacks:
            out.append("each callback sent twice")
        if self.late_callbacks:
            out.append(f"callbacks held back until the next one (at most {self.late_hold:g} s)")
        if self.bad_signature:
            out.append("first attempt of each callback badly signed")
        return out
