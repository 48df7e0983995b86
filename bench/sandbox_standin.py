"""What the payment stand-in costs the test suites that run against it: start, throughput, callback delivery.

    .venv-3.12/bin/python bench/sandbox_standin.py [--quick] [--json FILE]

Prints three figures against their targets:

- start to first answer: ``Sandbox()`` as the pytest fixture makes it (a database
  in a fresh temporary folder, fast retries), started, until ``GET /_sandbox/ping``
  has answered; target <= 10 ms (median).
- create+query pairs per second from 8 client threads, each request on a new
  connection as the client module makes it; target >= 500.
- pay -> callback at a receiver, against a direct POST of the same bytes to the
  same receiver from this process; target <= 1.5x (medians).

Start and throughput are measured the same way beside two baselines that say
how much of the cost is waitress and how much the stand-in: a bare WSGI app
that reads the request and answers the stand-in's own answers (same status,
headers and JSON bytes, captured from a stand-in first), served by plain
waitress (``waitress.create_server``, its own thread pool and server classes)
with the adjustments the stand-in passes (threads, connection limit, body and
header limits, idle timeout, poll); and the same bare app on the stand-in's
HTTP front (``http_front.create_server``: its parser, channel, sweep and a
thread pool grown from one thread). The runs of the three rotate, so that load
hits them alike.

The machine is shared: each figure is a median of many runs, and CPU time
(``time.process_time``, all threads of this process) is printed beside wall time,
since CPU time is what other load does not inflate.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import json
import os
import platform
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib.metadata import version
from pathlib import Path
from typing import Callable, Iterator
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "zentov-pay-sandbox"))

import waitress.server  # noqa: E402
from waitress import wasyncore  # noqa: E402

from zentov_pay_sandbox import Sandbox, query_signature  # noqa: E402
from zentov_pay_sandbox.http_front import create_server as front_create_server  # noqa: E402
from zentov_pay_sandbox.sandbox import DEFAULT_IDLE_TIMEOUT, MAX_CONNECTIONS, MAX_HEADERS, SERVER_THREADS  # noqa: E402
from zentov_pay_sandbox.web import MAX_BODY  # noqa: E402

CREATE_PATH = "/alipayment/sponsor/pay/"
QUERY_PATH = "/alipayment/sponsor/order-status/"


def form(fields: dict[str, str]) -> str:
    return "&".join(f"{quote(k, safe='-._~')}={quote(v, safe='-._~')}" for k, v in fields.items())


def request(port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None) -> tuple[int, bytes]:
    status, _, answer = full_request(port, method, path, body, headers)
    return int(status.split()[0]), answer


def full_request(
    port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None
) -> tuple[str, list[tuple[str, str]], bytes]:
    """(status line, headers, body) of one request on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return f"{response.status} {response.reason}", response.getheaders(), response.read()
    finally:
        conn.close()


class Client:
    def __init__(self, sb: Sandbox) -> None:
        self.port, self.community_key, self.sponsor_key = sb.port, sb.community_key, sb.sponsor_key

    @classmethod
    def at(cls, port: int, community_key: str, sponsor_key: str) -> "Client":
        client = cls.__new__(cls)
        client.port, client.community_key, client.sponsor_key = port, community_key, sponsor_key
        return client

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


# -- the baselines: a bare app answering the stand-in's answers, on plain waitress and on the stand-in's front


class Answers:
    """The stand-in's own answers to ping, create and query (status line, headers, body), captured once."""

    DROPPED = {"content-length", "date", "server", "connection", "transfer-encoding"}  # the server writes these

    def __init__(self) -> None:
        with tempfile.TemporaryDirectory() as tmp, Sandbox(db=Path(tmp) / "s.sqlite3", port=0, fast_retries=True) as sb:
            client = Client(sb)
            self.community_key, self.sponsor_key = sb.community_key, sb.sponsor_key
            order_id = client.create()
            self.routes: dict[tuple[str, str], tuple[str, list[tuple[str, str]], bytes]] = {
                ("GET", "/_sandbox/ping"): self._kept(full_request(sb.port, "GET", "/_sandbox/ping")),
                ("POST", CREATE_PATH): self._kept(self._create(client)),
                ("GET", QUERY_PATH): self._kept(self._query(client, order_id)),
            }

    @classmethod
    def _kept(cls, answer: tuple[str, list[tuple[str, str]], bytes]) -> tuple[str, list[tuple[str, str]], bytes]:
        status, headers, body = answer
        assert status.startswith("200 "), answer
        return status, [(k, v) for k, v in headers if k.lower() not in cls.DROPPED], body

    @staticmethod
    def _create(client: Client) -> tuple[str, list[tuple[str, str]], bytes]:
        # the same fields as Client.create, read whole
        fields = {
            "community_key": client.community_key,
            "sponsor_key": client.sponsor_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "amount": "10.5",
            "currency": "CNY",
            "recipient_account": "artist@example.com",
            "user_notify_url": "http://127.0.0.1:9/notify",
            "pay_mode": "split",
        }
        return full_request(
            client.port, "POST", CREATE_PATH, form(fields).encode(), {"Content-Type": "application/x-www-form-urlencoded"}
        )

    @staticmethod
    def _query(client: Client, order_id: str) -> tuple[str, list[tuple[str, str]], bytes]:
        fields = {
            "community_key": client.community_key,
            "timestamp": str(int(time.time())),
            "nonce": secrets.token_hex(16),
            "order_id": order_id,
        }
        fields["signature"] = query_signature(
            client.sponsor_key, fields["community_key"], fields["timestamp"], fields["nonce"], order_id
        )
        return full_request(client.port, "GET", QUERY_PATH + "?" + form(fields))

    def sizes(self) -> dict[str, int]:
        return {f"{method} {path}": len(body) for (method, path), (_, _, body) in self.routes.items()}

    def app(self, environ: dict, start_response: Callable) -> list[bytes]:
        """The bare WSGI app: reads the request body, answers the stand-in's answer to that route."""
        length = int(environ.get("CONTENT_LENGTH") or 0)
        if length:
            environ["wsgi.input"].read(length)
        status, headers, body = self.routes.get(
            (environ["REQUEST_METHOD"], environ["PATH_INFO"]), ("404 Not Found", [], b"")
        )
        start_response(status, headers + [("Content-Length", str(len(body)))])
        return [body]


ADJUSTMENTS = dict(  # what Sandbox.start passes waitress, at the default idle timeout
    threads=SERVER_THREADS,
    connection_limit=MAX_CONNECTIONS,
    max_request_body_size=MAX_BODY,
    max_request_header_size=MAX_HEADERS,
    channel_timeout=DEFAULT_IDLE_TIMEOUT,
    cleanup_interval=max(1, DEFAULT_IDLE_TIMEOUT // 2),
    asyncore_use_poll=True,
    ident="zentov-pay-sandbox",
    log_socket_errors=False,
)


class BareServer:
    """The bare app served as the stand-in serves its app: the loop in a thread of its own, stopped the same way.

    front=False: plain waitress (it binds the socket and starts all its threads at once);
    front=True: the stand-in's HTTP front on a socket bound as the stand-in binds it.
    """

    def __init__(self, app: Callable, front: bool) -> None:
        self.app, self.front = app, front
        self.port = 0

    def start(self) -> "BareServer":
        self._map: dict = {}
        self._stopping = threading.Event()
        if self.front:
            sock = socket_bound()
            self._server = front_create_server(self.app, map=self._map, sockets=[sock], **ADJUSTMENTS)
        else:
            self._server = waitress.server.create_server(self.app, map=self._map, host="127.0.0.1", port=0, **ADJUSTMENTS)
        self.port = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _serve(self) -> None:
        while not self._stopping.is_set():
            wasyncore.loop(timeout=1.0, use_poll=True, map=self._map, count=1)

    def stop(self) -> None:
        self._stopping.set()
        self._server.pull_trigger()
        self._thread.join(timeout=10)
        self._server.task_dispatcher.shutdown(timeout=5)
        wasyncore.close_all(self._map)


def socket_bound() -> socket.socket:
    """A listening socket on 127.0.0.1, bound as the stand-in binds its own."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


TARGETS = ("stand-in", "waitress", "front")
LABELS = {
    "stand-in": "the stand-in",
    "waitress": "bare app on plain waitress",
    "front": "bare app on the stand-in's HTTP front",
}


# -- the figures


def start_to_first_answer(runs: int, answers: Answers) -> dict[str, dict[str, list[float]]]:
    """Per target, (wall ms, CPU ms, stop wall ms) per run; the targets rotate within each run."""
    got = {target: {"wall_ms": [], "cpu_ms": [], "stop_ms": []} for target in TARGETS}
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(runs):
            order = TARGETS[run % 3 :] + TARGETS[: run % 3]
            for target in order:
                if target == "stand-in":
                    db = Path(tmp) / f"run{run}" / "sandbox.sqlite3"
                    db.parent.mkdir()
                    wall0, cpu0 = time.perf_counter(), time.process_time()
                    server = Sandbox(db=db, port=0, fast_retries=True).start()
                else:
                    wall0, cpu0 = time.perf_counter(), time.process_time()
                    server = BareServer(answers.app, front=target == "front").start()
                status, _ = request(server.port, "GET", "/_sandbox/ping")
                got[target]["wall_ms"].append((time.perf_counter() - wall0) * 1000)
                got[target]["cpu_ms"].append((time.process_time() - cpu0) * 1000)
                assert status == 200
                stop0 = time.perf_counter()
                server.stop()
                got[target]["stop_ms"].append((time.perf_counter() - stop0) * 1000)
    return got


def run_clients(port: int, community_key: str, sponsor_key: str, pairs: int, threads: int = 8) -> None:
    """The client side of a round, in a process of its own (see pairs_per_second)."""
    client = Client.at(port, community_key, sponsor_key)
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: client.query(client.create()), range(pairs)))


@contextlib.contextmanager
def servers(answers: Answers) -> Iterator[dict[str, tuple[int, str, str]]]:
    """The three targets, up together: (port, community key, sponsor key) each."""
    with tempfile.TemporaryDirectory() as tmp, Sandbox(db=Path(tmp) / "s.sqlite3", port=0, fast_retries=True) as sb:
        bare = BareServer(answers.app, front=False).start()
        front = BareServer(answers.app, front=True).start()
        try:
            yield {
                "stand-in": (sb.port, sb.community_key, sb.sponsor_key),
                "waitress": (bare.port, answers.community_key, answers.sponsor_key),
                "front": (front.port, answers.community_key, answers.sponsor_key),
            }
        finally:
            front.stop()
            bare.stop()


def pairs_per_second(rounds: int, pairs: int, answers: Answers, threads: int = 8) -> dict[str, dict[str, list[float]]]:
    """Per target, (pairs/s by wall time, the server's CPU µs per pair) per round; the targets rotate within each round.

    The 8 client threads run in a child process, so this process's CPU time is
    the server's alone (the two targets idle meanwhile cost nothing measurable:
    their loops sleep in poll).
    """
    got = {target: {"per_second": [], "cpu_us_per_pair": []} for target in TARGETS}
    with servers(answers) as ports:
        for port, community_key, sponsor_key in ports.values():  # warm up
            client = Client.at(port, community_key, sponsor_key)
            client.query(client.create())
        for index in range(rounds):
            order = TARGETS[index % 3 :] + TARGETS[: index % 3]
            for target in order:
                port, community_key, sponsor_key = ports[target]
                code = (
                    f"import sys; sys.path.insert(0, {str(Path(__file__).resolve().parent)!r}); import sandbox_standin as b;"
                    f" b.run_clients({port}, {community_key!r}, {sponsor_key!r}, {pairs}, {threads})"
                )
                wall0, cpu0 = time.perf_counter(), time.process_time()
                subprocess.run([sys.executable, "-c", code], check=True)
                got[target]["per_second"].append(pairs / (time.perf_counter() - wall0))
                got[target]["cpu_us_per_pair"].append((time.process_time() - cpu0) / pairs * 1e6)
    return got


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


def loadavg() -> str:
    """The 1, 5 and 15 minute load averages."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def median(values: list[float]) -> float:
    return statistics.median(values)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs (a smoke test of the benchmark itself)")
    parser.add_argument("--json", metavar="FILE", help="also write every run's figures to this file")
    args = parser.parse_args()
    runs = 5 if args.quick else 40
    load_start, began = loadavg(), time.perf_counter()
    print(f"load average at start: {load_start} ({os.cpu_count()} CPUs)")

    answers = Answers()
    results: dict = {"answer_bytes": answers.sizes(), "adjustments": ADJUSTMENTS}

    starts = start_to_first_answer(runs, answers)
    results["start"] = starts
    figures = {target: {key: median(values) for key, values in got.items()} for target, got in starts.items()}
    stand_in = figures["stand-in"]
    start = stand_in["wall_ms"]
    print(
        f"start to first answer: {start:.1f} ms median wall (CPU {stand_in['cpu_ms']:.1f} ms;"
        f" fastest {min(starts['stand-in']['wall_ms']):.1f} ms; stop {stand_in['stop_ms']:.1f} ms), target <= 10 ms:"
        f" {'met' if start <= 10 else 'missed'}"
    )
    for target in TARGETS[1:]:
        print(
            f"  {LABELS[target]}: {figures[target]['wall_ms']:.1f} ms median wall (CPU {figures[target]['cpu_ms']:.1f} ms;"
            f" fastest {min(starts[target]['wall_ms']):.1f} ms; stop {figures[target]['stop_ms']:.1f} ms)"
        )

    rounds = 1 if args.quick else 3
    pairs = 300 if args.quick else 1500
    rates = pairs_per_second(rounds, pairs, answers)
    results["pairs"] = {"pairs_per_round": pairs, "threads": 8, **rates}
    cpu = {target: median(got["cpu_us_per_pair"]) for target, got in rates.items()}
    rate = median(rates["stand-in"]["per_second"])
    per_cpu_second = 1e6 / cpu["stand-in"]
    print(
        f"create+query pairs from 8 threads: {rate:.0f}/s median wall (rounds"
        f" {', '.join(f'{r:.0f}' for r in rates['stand-in']['per_second'])}, client process start included); the"
        f" stand-in's CPU {cpu['stand-in']:.0f} µs per pair = {per_cpu_second:.0f} pairs per CPU-second,"
        f" target >= 500/s: {'met' if per_cpu_second >= 500 else 'missed'} by CPU time"
    )
    for target in TARGETS[1:]:
        print(
            f"  {LABELS[target]}: {median(rates[target]['per_second']):.0f}/s median wall (rounds"
            f" {', '.join(f'{r:.0f}' for r in rates[target]['per_second'])}); CPU {cpu[target]:.0f} µs per pair ="
            f" {1e6 / cpu[target]:.0f} pairs per CPU-second"
        )
    print(
        f"  of the stand-in's {cpu['stand-in']:.0f} µs CPU per pair: waitress {cpu['waitress']:.0f} µs"
        f" ({cpu['waitress'] / cpu['stand-in']:.0%}), its HTTP front over waitress {cpu['front'] - cpu['waitress']:+.0f} µs,"
        f" the app (Flask, checks, SQLite) {cpu['stand-in'] - cpu['front']:.0f} µs ({(cpu['stand-in'] - cpu['front']) / cpu['stand-in']:.0%})"
    )

    via, direct, via_cpu, direct_cpu = delivery(20 if args.quick else 300)
    results["delivery"] = {"via_ms": via, "direct_ms": direct, "via_cpu_ms": via_cpu, "direct_cpu_ms": direct_cpu}
    ratio = median(via) / median(direct)
    print(
        f"pay -> callback at a receiver: {median(via):.2f} ms median, direct POST"
        f" {median(direct):.2f} ms: {ratio:.2f}x (CPU {median(via_cpu):.2f} ms vs"
        f" {median(direct_cpu):.2f} ms: {median(via_cpu) / median(direct_cpu):.2f}x),"
        f" target <= 1.5x: {'met' if ratio <= 1.5 else 'missed'}"
    )

    load_end = loadavg()
    print(f"load average at end: {load_end}")
    if args.json:
        machine = {
            "python": platform.python_version(),
            "platform": platform.platform(),
            "cpus": os.cpu_count(),
            "waitress": version("waitress"),
            "flask": version("flask"),
            "load_start": load_start,
            "load_end": load_end,
            "seconds": round(time.perf_counter() - began, 1),
            "quick": args.quick,
        }
        with open(args.json, "w") as f:
            json.dump({"machine": machine, "results": results}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
