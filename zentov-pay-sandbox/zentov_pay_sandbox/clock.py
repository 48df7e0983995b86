"""The stand-in's one clock: every time it reads and every wait it makes for time to pass.

Expiry, the retry schedule, attempt deadlines, the timestamps it checks, the
delivery worker's waits and injected delays all ask a :class:`Clock`, so that a
test can hand the stand-in a :class:`ManualClock` and turn time itself:
nothing then happens "later" until the test says it is later.

A wait for time is always a wait for an event as well: whoever waits on a
condition subscribes a wake-up to the clock, which a manual clock calls each
time it is turned (the system clock never jumps, so never calls it).
"""

from __future__ import annotations

import threading
import time
from typing import Callable


class Clock:
    """The system's clock."""

    def time(self) -> float:
        """Seconds since the epoch: what the stand-in stores and compares timestamps with."""
        return time.time()

    def monotonic(self) -> float:
        """Seconds that never go back: what deadlines are measured in."""
        return time.monotonic()

    def wait(self, cond: threading.Condition, seconds: float | None) -> None:
        """Waits on `cond` (held by the caller) until it is notified or `seconds` of this clock pass.

        None waits for the notification alone.
        """
        cond.wait(None if seconds is None else max(0.0, seconds))

    def sleep(self, seconds: float, stop: threading.Event) -> bool:
        """Lets `seconds` of this clock pass; returns True at once when `stop` is set first."""
        return stop.wait(max(0.0, seconds))

    def subscribe(self, wake: Callable[[], None]) -> None:
        """`wake` is called whenever this clock jumps (never, for the system clock)."""

    def unsubscribe(self, wake: Callable[[], None]) -> None:
        pass


SYSTEM_CLOCK = Clock()


class ManualClock(Clock):
    """A clock that stands still until :meth:`advance` turns it; for tests.

    Waits on it end only when they are notified (an advance notifies every
    subscriber), so a stand-in on a manual clock does nothing by itself.
    """

    def __init__(self, start: float | None = None) -> None:
        """Starts at `start` (seconds since the epoch), or at the system's time now, so that
        clients signing requests with their own clock are within the service's window."""
        self._now = time.time() if start is None else float(start)
        self._cond = threading.Condition()
        self._subscribers: list[Callable[[], None]] = []
        self.sleepers = 0
        """How many sleep() calls are waiting for this clock now."""

    def time(self) -> float:
        return self._now

    def monotonic(self) -> float:
        return self._now

    def wait(self, cond: threading.Condition, seconds: float | None) -> None:
        if seconds is None or seconds > 0:
            cond.wait()  # the subscriber that owns `cond` is woken by advance()

    def sleep(self, seconds: float, stop: threading.Event) -> bool:
        with self._cond:
            until = self._now + seconds
            self.sleepers += 1
            self._cond.notify_all()
            try:
                while self._now < until:
                    if stop.is_set():
                        return True
                    self._cond.wait(0.05)  # `stop` is an Event of its own: look at it now and then
            finally:
                self.sleepers -= 1
        return stop.is_set()

    def wait_for_sleepers(self, count: int, timeout: float) -> bool:
        """Waits (at most `timeout` real seconds) until `count` sleep() calls wait for this clock."""
        with self._cond:
            return self._cond.wait_for(lambda: self.sleepers >= count, timeout)

    def advance(self, seconds: float) -> float:
        """Turns the clock `seconds` forward and wakes every waiter; returns the new time."""
        if not seconds >= 0:
            raise ValueError("a clock only goes forward")
        with self._cond:
            self._now += seconds
            subscribers = list(self._subscribers)
            self._cond.notify_all()
        for wake in subscribers:
            wake()
        return self._now

    def subscribe(self, wake: Callable[[], None]) -> None:
        with self._cond:
            self._subscribers.append(wake)

    def unsubscribe(self, wake: Callable[[], None]) -> None:
        with self._cond:
            if wake in self._subscribers:
                self._subscribers.remove(wake)
