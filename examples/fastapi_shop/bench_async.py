"""What calling the blocking zentov_pay client straight from ``async def`` costs: figures, not a test.

Runs the stand-in with every create_payment answered late (the api_delay fault),
serves the shop under uvicorn, and sends N buys at once to three endpoints:

- ``/buy-in-the-loop``: ``client.create_payment`` called directly in ``async def`` (the mistake);
- ``/buy-in-a-thread``: the same call through ``anyio.to_thread.run_sync``;
- ``/buy``: the shop's own Buy (a thread, a time limit, the order recorded in SQLite).

While each burst runs, one page request (``GET /``) measures how long anyone else waits.

    python examples/fastapi_shop/bench_async.py [--buyers 20] [--delay 0.5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import anyio.to_thread
import zentov_pay
from fastapi.responses import PlainTextResponse

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fastapi_shop.app import Settings, create_app
from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.testing import serve_app

_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def timed_post(url: str) -> float:
    started = time.perf_counter()
    with _direct.open(urllib.request.Request(url, data=b"", method="POST"), timeout=120) as response:
        response.read()
    return time.perf_counter() - started


def burst(url: str, buyers: int, page_url: str) -> tuple[float, list[float], float]:
    """(wall time of all buys, each buy's time, the wait of one page request made meanwhile)."""
    times: list[float] = []
    go = threading.Barrier(buyers + 1)

    def buyer() -> None:
        go.wait()
        times.append(timed_post(url))

    threads = [threading.Thread(target=buyer) for _ in range(buyers)]
    for thread in threads:
        thread.start()
    go.wait()
    started = time.perf_counter()
    time.sleep(0.05)  # the buys are in flight
    page_started = time.perf_counter()
    with _direct.open(page_url, timeout=120) as response:
        response.read()
    page_wait = time.perf_counter() - page_started
    for thread in threads:
        thread.join()
    return time.perf_counter() - started, times, page_wait


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--buyers", type=int, default=20)
    parser.add_argument("--delay", type=float, default=0.5, help="seconds the service takes to answer create_payment")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp, Sandbox(port=0, faults={"api_delay": args.delay}) as sandbox:
        os.environ["ZENTOV_PAY_BASE_URL"] = sandbox.base_url
        settings = Settings(sandbox.community_key, sandbox.sponsor_key, os.path.join(tmp, "shop.sqlite3"), timeout=60)
        app = create_app(settings)
        client = zentov_pay.Client(sandbox.community_key, sandbox.sponsor_key)

        def open_one(shop_url: str) -> str:
            return client.create_payment(10.5, "CNY", "artist@example.com", shop_url + "/zentov/notify").order_id

        @app.post("/buy-in-the-loop")
        async def buy_in_the_loop() -> PlainTextResponse:
            return PlainTextResponse(open_one(shop_url))  # blocks the event loop for the whole call

        @app.post("/buy-in-a-thread")
        async def buy_in_a_thread() -> PlainTextResponse:
            return PlainTextResponse(await anyio.to_thread.run_sync(open_one, shop_url))

        with serve_app(app) as shop_url:
            print(f"{args.buyers} concurrent buys, create_payment answered after {args.delay:g} s; Python {sys.version.split()[0]}")
            print(f"{'endpoint':<18} {'all done':>9} {'median buy':>11} {'slowest':>8} {'GET / meanwhile':>16}")
            for path in ("/buy-in-the-loop", "/buy-in-a-thread", "/buy"):
                timed_post(shop_url + path)  # warm up
                wall, times, page = burst(shop_url + path, args.buyers, shop_url + "/")
                print(
                    f"{path:<18} {wall:>8.2f}s {statistics.median(times):>10.2f}s {max(times):>7.2f}s {page:>15.2f}s",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
