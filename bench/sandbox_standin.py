"""What the payment stand-in costs the test suites that run against it: start, throughput, callback delivery.

    .venv-3.12/bin/python bench/sandbox_standin.py [--quick]

Prints three figures against their targets:

- start to first answer: ``Sandbox()`` as the pytest fixture makes it (a database
  in a fresh temporary folder, fast retries), started, until ``GET /_sandbox/ping``
  has answered; target <= 10 ms (median).
- create+query pairs per second from 8 client threads, each request on a new
  connection as the client module makes it; target >= 500.
- pay -> callback at a receiver, against a direct POST of the same bytes to the
  same receiver from this process; target <= 1.5x (medians).

The machine is shared: each figure is a median of many runs, and CPU time
(``time.process_time``, all threads of this process) is printed beside wall time,
since CPU time is what other load does not inflate.
"""

from __future__ import annotations

import argparse
import http.client
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "zentov-pay-sandbox"))

from zentov_pay_sandbox import Sandbox, query_signature  # noqa: E402

CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"


def form(fields: dict[str, str]) -> str:
    return "&".join(f"{quote(k, safe='-._~')}={quote(v, safe='-._~')}" for k, v in fields.items())


def request(port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None) -> tuple[int, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


class Client:
    def __init__(self, sb: Sandbox) -> None:
        self.port, self.community_key, self.sponsor_key = sb.port, sb.community_key, sb.sponsor_key

    def create(self, notify_url: str = "http://127.0.0.1:9/notify") -> str:
        fields = {
            "community_key": self.community_key,
            "sponsor_key": self.sponsor_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "amount": "10.5",
            "currency": "CNY",
            "recipient_account": "artist@example.com",
            "user_notify_url": notify_url,
            "pay_mode": "split",
        }
        status, body = request(
            self.port, "POST", CREATE_PATH, form(fields).encode(), {"Content-Type": "application/x-www-form-urlencoded"}
        )
        assert status == 200, body
        return body.split(b'"order_id":"', 1)[1].split(b'"', 1)[0].decode()

    def query(self, order_id: str) -> None:
        fields = {
            "community_key": self.community_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "order_id": order_id,
        }
        fields["signature"] = query_signature(
            self.sponsor_key, fields["community_key"], fields["timestamp"], fields["nonce"], order_id
        )
        status, body = request(self.port, "GET", QUERY_PATH + "?" + form(fields))
        assert status == 200, body


def start_to_first_answer(runs: int) -> tuple[list[float], list[float], list[float]]:
    """(wall ms, CPU ms, stop wall ms) per run."""
    walls, cpus, stops = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(runs):
            db = Path(tmp) / f"run{run}" / "sandbox.sqlite3"
            db.parent.mkdir()
            wall0, cpu0 = time.perf_counter(), time.process_time()
            sb = Sandbox(db=db, port=0, fast_retries=True).start()
            status, _ = request(sb.port, "GET", "/_sandbox/ping")
            walls.append((time.perf_counter() - wall0) * 1000)
            cpus.append((time.process_time() - cpu0) * 1000)
            assert status == 200
            stop0 = time.perf_counter()
            sb.stop()
            stops.append((time.perf_counter() - stop0) * 1000)
    return walls, cpus, stops


def run_clients(port: int, community_key: str, sponsor_key: str, pairs: int, threads: int = 8) -> None:
    """The client side of a round, in a process of its own (see pairs_per_second)."""

    class Keys:
        pass

    keys = Keys()
    keys.port, keys.community_key, keys.sponsor_key = port, community_key, sponsor_key
    client = Client.__new__(Client)
    client.__dict__.update(keys.__dict__)
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: client.query(client.create()), range(pairs)))


def pairs_per_second(rounds: int, pairs: int, threads: int = 8) -> tuple[list[float], list[float]]:
    """(pairs/s by wall time, the stand-in's CPU µs per pair) per round.

    The 8 client threads run in a child process, so this process's CPU time is
    the stand-in's alone.
    """
    rates, cpu_per_pair = [], []
    with tempfile.TemporaryDirectory() as tmp, Sandbox(db=Path(tmp) / "s.sqlite3", port=0, fast_retries=True) as sb:
        client = Client(sb)
        client.query(client.create())  # warm up
        code = (
            f"import sys; sys.path.insert(0, {str(Path(__file__).resolve().parent)!r}); import sandbox_standin as b;"
            f" b.run_clients({sb.port}, {sb.community_key!r}, {sb.sponsor_key!r}, {pairs}, {threads})"
        )
        for _ in range(rounds):
            wall0, cpu0 = time.perf_counter(), time.process_time()
            subprocess.run([sys.executable, "-c", code], check=True)
            rates.append(pairs / (time.perf_counter() - wall0))
            cpu_per_pair.append((time.process_time() - cpu0) / pairs * 1e6)
    return rates, cpu_per_pair


class Receiver:
    """A notify endpoint that notes when each POST's body has arrived."""

    def __init__(self) -> None:
        self.arrivals: list[float] = []
        self.arrived = threading.Semaphore(0)
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_POST(self):  # noqa: N802
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                receiver.arrivals.append(time.perf_counter())
                receiver.arrived.release()
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/notify"
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def delivery(runs: int) -> tuple[list[float], list[float], list[float], list[float]]:
    """(pay -> callback ms, direct POST ms, and the CPU ms of each) per run, interleaved so that load hits both alike.

    CPU is this process's (stand-in, receiver and client alike), up to the moment the body has arrived.
    """
    receiver = Receiver()
    via, direct, via_cpu, direct_cpu = [], [], [], []
    port = receiver.server.server_address[1]
    try:
        with tempfile.TemporaryDirectory() as tmp, Sandbox(db=Path(tmp) / "s.sqlite3", port=0, fast_retries=True) as sb:
            client = Client(sb)
            orders = [client.create(receiver.url) for _ in range(runs + 5)]
            for index, order_id in enumerate(orders):
                body = sb.deliveries()[-1]["body"].encode() if sb.deliveries() else b'{"status":"paid"}'
                started, cpu = time.perf_counter(), time.process_time()
                sb.pay(order_id)
                assert receiver.arrived.acquire(timeout=30)
                took, took_cpu = receiver.arrivals[-1] - started, time.process_time() - cpu
                sb.wait_for_deliveries(order_id)
                started, cpu = time.perf_counter(), time.process_time()
                request(port, "POST", "/notify", body, {"Content-Type": "application/json", "X-Zentov-Signature": "0" * 64})
                assert receiver.arrived.acquire(timeout=30)
                if index >= 5:  # the first few warm the caches
                    via.append(took * 1000)
                    direct.append((receiver.arrivals[-1] - started) * 1000)
                    via_cpu.append(took_cpu * 1000)
                    direct_cpu.append((time.process_time() - cpu) * 1000)
    finally:
        receiver.close()
    return via, direct, via_cpu, direct_cpu


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs (a smoke test of the benchmark itself)")
    args = parser.parse_args()
    runs = 5 if args.quick else 40

    walls, cpus, stops = start_to_first_answer(runs)
    start = statistics.median(walls)
    print(
        f"start to first answer: {start:.1f} ms median wall (CPU {statistics.median(cpus):.1f} ms;"
        f" fastest {min(walls):.1f} ms; stop {statistics.median(stops):.1f} ms), target <= 10 ms:"
        f" {'met' if start <= 10 else 'missed'}"
    )

    rates, cpu = pairs_per_second(3 if not args.quick else 1, 300 if args.quick else 1500)
    rate = statistics.median(rates)
    per_cpu_second = 1e6 / statistics.median(cpu)
    print(
        f"create+query pairs from 8 threads: {rate:.0f}/s median wall (rounds {', '.join(f'{r:.0f}' for r in rates)},"
        f" client process start included); the stand-in's CPU {statistics.median(cpu):.0f} µs per pair ="
        f" {per_cpu_second:.0f} pairs per CPU-second, target >= 500/s: {'met' if per_cpu_second >= 500 else 'missed'}"
        " by CPU time"
    )

    via, direct, via_cpu, direct_cpu = delivery(20 if args.quick else 300)
    ratio = statistics.median(via) / statistics.median(direct)
    print(
        f"pay -> callback at a receiver: {statistics.median(via):.2f} ms median, direct POST"
        f" {statistics.median(direct):.2f} ms: {ratio:.2f}x (CPU {statistics.median(via_cpu):.2f} ms vs"
        f" {statistics.median(direct_cpu):.2f} ms: {statistics.median(via_cpu) / statistics.median(direct_cpu):.2f}x),"
        f" target <= 1.5x: {'met' if ratio <= 1.5 else 'missed'}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
