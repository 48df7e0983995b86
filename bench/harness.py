"""Side-by-side timing on a noisy machine.

Every variant of a comparison is timed in the same rounds, in rotating
order (each variant takes each position equally often), so slow spells of the machine hit all of them alike. A round times
one batch of `number` calls per variant (a compiled loop as timeit's,
garbage collection off during the batch) and records both the wall time
and this process's CPU time of the batch. CPU time leaves out the time the
process spent waiting for a core that another process held, which on a
busy 2-core machine is most of the noise. Each figure is the median over
the rounds, with the 25th-75th percentile range as its spread; a ratio is
the median of the per-round ratios, with their 25th-75th percentile
range."""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass, field


def quantiles(values: list[float]) -> tuple[float, float, float]:
    """25th, 50th and 75th percentiles (inclusive method)."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


@dataclass
class Series:
    """Seconds per call, one value per round."""

    name: str
    samples: list[float] = field(default_factory=list)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    def spread(self) -> tuple[float, float]:
        lo, _, hi = quantiles(self.samples)
        return lo, hi


@dataclass
class Ratio:
    """Per-round ratio a/b."""

    values: list[float]

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    def spread(self) -> tuple[float, float]:
        lo, _, hi = quantiles(self.values)
        return lo, hi


def ratio(a: Series, b: Series) -> Ratio:
    return Ratio([x / y for x, y in zip(a.samples, b.samples)])


def rotation(names: list[str], r: int) -> list[str]:
    """The order of round r: every variant takes every position equally
    often, in both directions."""
    k = len(names)
    turned = names[r % k:] + names[:r % k]
    return turned if (r // k) % 2 == 0 else turned[::-1]


class Loop:
    """A compiled loop running `stmt` n times, timing the batch with both
    the wall clock and this process's CPU time (like timeit's template:
    no per-call function overhead, garbage collection off in the batch)."""

    def __init__(self, stmt: str, env: dict) -> None:
        body = "\n".join("        " + line for line in stmt.splitlines())
        src = (
            "def _inner(_n, _wall, _cpu):\n"
            "    _it = range(_n)\n"
            "    _w0 = _wall(); _c0 = _cpu()\n"
            "    for _ in _it:\n"
            f"{body}\n"
            "    _c1 = _cpu(); _w1 = _wall()\n"
            "    return _w1 - _w0, _c1 - _c0\n"
        )
        ns = dict(env)
        exec(compile(src, "<bench-loop>", "exec"), ns)
        self._inner = ns["_inner"]

    def run(self, n: int) -> tuple[float, float]:
        """(wall seconds, CPU seconds) for n calls."""
        enabled = gc.isenabled()
        gc.disable()
        try:
            return self._inner(n, time.perf_counter, time.process_time)
        finally:
            if enabled:
                gc.enable()


def calibrate(loops: dict[str, Loop], target_s: float) -> int:
    """A batch size giving about target_s per batch for the slowest variant."""
    number = 1
    while True:
        slowest = max(loop.run(number)[0] for loop in loops.values())
        if slowest >= target_s / 4 or number >= 1 << 22:
            break
        number *= 2
    return max(1, int(target_s / (slowest / number)))


def compare(
    loops: dict[str, Loop],
    rounds: int,
    number: int | None = None,
    target_s: float = 0.01,
    max_seconds: float = 60.0,
) -> tuple[dict[str, Series], dict[str, Series], int]:
    """Times every variant in each round, in rotating order. Returns
    (wall, cpu, batch size); stops early (keeping at least 5 rounds) when
    max_seconds have passed. Short batches and many rounds: on a shared
    machine a short batch is more often left alone, and the median then
    discards the disturbed ones."""
    if number is None:
        number = calibrate(loops, target_s)
    names = list(loops)
    wall = {n: Series(n) for n in names}
    cpu = {n: Series(n) for n in names}
    for loop in loops.values():  # warm-up
        loop.run(max(1, number // 4))
    start = time.monotonic()
    for r in range(rounds):
        for n in rotation(names, r):
            w, c = loops[n].run(number)
            wall[n].samples.append(w / number)
            cpu[n].samples.append(c / number)
        if r + 1 >= 5 and time.monotonic() - start > max_seconds:
            break
    return wall, cpu, number


def fmt_time(seconds: float) -> str:
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_series(s: Series) -> str:
    lo, hi = s.spread()
    return f"{fmt_time(s.median)} [{fmt_time(lo)}–{fmt_time(hi)}]"


def fmt_ratio(r: Ratio, suffix: str = "x") -> str:
    lo, hi = r.spread()
    return f"{r.median:.2f}{suffix} [{lo:.2f}–{hi:.2f}]"


def compare_calls(
    funcs: dict[str, Callable[[], object]],
    rounds: int,
    number: int,
    max_seconds: float = 90.0,
) -> tuple[dict[str, Series], dict[str, Series]]:
    """Like compare() for slow calls (network round trips): each batch runs
    `number` calls of a zero-argument function and records both wall time
    and this process's CPU time per call. Returns (wall, cpu)."""
    names = list(funcs)
    wall = {n: Series(n) for n in names}
    cpu = {n: Series(n) for n in names}
    for f in funcs.values():  # warm-up
        for _ in range(max(1, number // 10)):
            f()
    start = time.monotonic()
    for r in range(rounds):
        for n in rotation(names, r):
            f = funcs[n]
            loop = range(number)
            w0, c0 = time.perf_counter(), time.process_time()
            for _ in loop:
                f()
            c1, w1 = time.process_time(), time.perf_counter()
            wall[n].samples.append((w1 - w0) / number)
            cpu[n].samples.append((c1 - c0) / number)
        if r + 1 >= 5 and time.monotonic() - start > max_seconds:
            break
    return wall, cpu
