#!/usr/bin/env python3
"""A soak run of the whole system as a shop deploys it, then the invariants that must hold after it.

Every part is a real process on 127.0.0.1 or a Unix socket, started here and
stopped on exit: the lean shop in soakshop/ served by gunicorn (sync workers)
or uvicorn (ASGI), PostgreSQL or SQLite, Django's tasks framework delivering
the payment events with django-tasks-db's db_worker or RQ over Redis (two
worker processes), and the stand-in (`zentov-sandbox serve`). Client threads
buy over HTTP and move orders on through the stand-in's tools API (pay,
settle, refund, fail, cancel, expire, or left to expire); meanwhile faults are
switched on and off, and a web worker, a task worker and the stand-in are
killed with SIGKILL and restarted; `zentov_pay_sync` runs every few seconds,
as cron would.

At the end, after sync and delivery have run until quiet (and until sync has
failed the payments whose web worker was killed inside start_payment, once
they are never_opened_after() old), it checks: each payment's state equals
the stand-in's, none is left pending without an order id, and each order the
stand-in has that no payment names is one whose start_payment was cut (its
return_url names a payment failed without an order id); every event was
delivered, in order per payment, its effect applied once (counted per
event_id); no 5xx but those in flight in a killed process; receipts equal the
callbacks the stand-in sent.
Exit status 1 when one fails. --bench measures instead (no faults, no kills):
orders/s and callbacks/s with 1, 2 and 4 web workers, the app's notify view
beside a minimal one (the signature, then one UPDATE) and one that writes the same rows by hand (receipt,
locked read, update, event), and the time from a callback to its receiver's effect.

    python bench/soak/soak.py --pghost /socket/dir --orders 300 --queue db
    python bench/soak/soak.py --db sqlite --queue none
    python bench/soak/soak.py --pghost /socket/dir --bench

scripts/soak.sh installs everything and starts PostgreSQL and Redis first.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
TICKS = os.sysconf("SC_CLK_TCK")
PY = sys.executable


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quantile(values: list[float], q: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def postgres_cpu() -> dict[int, float]:
    """CPU of each postgres process on the machine (the soak's cluster is the only busy one)."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "comm").read_text().strip() == "postgres":
                    found[int(entry.name)] = cpu_seconds(int(entry.name))
            except OSError:
                pass
    return found


def postgres_cpu_since(before: dict[int, float]) -> float:
    """CPU the postgres processes used since `before` (a process that ended meanwhile is not counted)."""
    return sum(cpu - before.get(pid, 0.0) for pid, cpu in postgres_cpu().items())


def own_cpu() -> float:
    t = os.times()
    return t.user + t.system


def children(pid: int) -> list[int]:
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


class Http:
    """One request per connection (gunicorn's sync workers close each one anyway)."""

    @staticmethod
    def call(port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None,
             timeout: float = 30) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()


class Processes:
    """Every process this run started, each in its own session, ended on exit."""

    def __init__(self, logs: Path):
        self.logs = logs
        self.running: dict[str, subprocess.Popen] = {}
        self.lock = threading.Lock()

    def start(self, name: str, argv: list[str], env: dict) -> subprocess.Popen:
        with open(self.logs / f"{name.split('#')[0]}.log", "ab") as log:  # the child keeps its own copy
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                    cwd=HERE)
        with self.lock:
            self.running[name] = proc
        return proc

    def stop(self, name: str, sig: int = signal.SIGTERM, wait: float = 10) -> None:
        with self.lock:
            proc = self.running.pop(name, None)
        if proc is None or proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        except ProcessLookupError:
            pass

    def stop_all(self) -> None:
        for name in list(self.running):
            self.stop(name)


class System:
    """The stand-in, the shop's web server and its task workers."""

    def __init__(self, args, data: Path):
        self.args, self.data = args, data
        self.procs = Processes(data)
        self.sandbox_port, self.web_port = free_port(), free_port()
        self.sandbox_db = data / "sandbox.sqlite3"
        self.env = dict(os.environ, PYTHONPATH=str(HERE), DJANGO_SETTINGS_MODULE="soakshop.settings",
                        SOAK_DB=args.db, SOAK_QUEUE=args.queue, SOAK_DATA=str(data),
                        SOAK_SHOP_URL=f"http://127.0.0.1:{self.web_port}",
                        ZENTOV_PAY_BASE_URL=f"http://127.0.0.1:{self.sandbox_port}",
                        SOAK_SLOW_RATE=str(args.slow_rate), SOAK_RAISE_RATE=str(args.raise_rate),
                        SOAK_SLOW_SECONDS=str(args.slow_seconds), PYTHONUNBUFFERED="1")
        if args.db == "postgresql":
            self.env.update(SOAK_PGHOST=args.pghost, SOAK_PGNAME=args.pgname)
        else:
            self.env["SOAK_SQLITE"] = str(data / "shop.sqlite3")
        if args.queue == "rq":
            self.env["SOAK_REDIS_URL"] = args.redis_url
        self.task_names: list[str] = []
        self.events: list[tuple[float, str]] = []  # (time, what): kills and restarts, for the 5xx accounting
        self.dead_cpu = 0.0  # CPU of server processes that are gone
        self.cpu_seen: dict[int, float] = {}

    # -- setup ----------------------------------------------------------------
    def manage(self, *argv: str, check: bool = True, quiet: bool = True) -> subprocess.CompletedProcess:
        result = subprocess.run([PY, "-m", "django", *argv], env=self.env, cwd=HERE, capture_output=True, text=True,
                                check=False)
        if check and result.returncode:
            raise SystemExit(f"manage.py {' '.join(argv)} failed:\n{result.stdout}{result.stderr}")
        return result

    def prepare_database(self) -> None:
        if self.args.db == "postgresql":
            import psycopg
            with psycopg.connect(host=self.args.pghost, user="postgres", dbname="postgres", autocommit=True) as conn:
                conn.execute(f'DROP DATABASE IF EXISTS "{self.args.pgname}" WITH (FORCE)')
                conn.execute(f'CREATE DATABASE "{self.args.pgname}"')
        if self.args.queue == "rq":
            import redis
            redis.Redis.from_url(self.args.redis_url).flushdb()
        self.manage("migrate", "--verbosity", "0")

    def start_sandbox(self) -> None:
        argv = [PY, "-m", "zentov_pay_sandbox", "serve", "--port", str(self.sandbox_port), "--db", str(self.sandbox_db),
                "--fast-retries", "--max-attempts", "16", "--expire-after", str(self.args.expire_after),
                "--quiet", "--write-auth-key", str(self.data)]
        self.procs.start("sandbox", argv, self.env)
        self.wait_for(self.sandbox_port, "/_sandbox/community", "the stand-in")

    def start_web(self, workers: int) -> None:
        if self.args.server == "gunicorn":
            argv = [PY, "-m", "gunicorn", "soakshop.wsgi:application", "--bind", f"127.0.0.1:{self.web_port}",
                    "--workers", str(workers), "--worker-class", "sync", "--timeout", "60", "--backlog", "2048",
                    "--graceful-timeout", "5", "--no-control-socket", "--access-logfile", str(self.data / "access.log"),
                    "--access-logformat", '%(t)s pid=%(p)s "%(r)s" %(s)s %(L)s']
        else:
            argv = [PY, "-m", "uvicorn", "soakshop.asgi:application", "--host", "127.0.0.1", "--port",
                    str(self.web_port), "--workers", str(workers), "--log-level", "warning", "--backlog", "2048"]
        self.procs.start("web", argv, self.env)
        self.wait_for(self.web_port, "/zentov/status/x/", "the shop")
        deadline = time.time() + 60
        while len(self.web_workers()) < workers and time.time() < deadline:
            time.sleep(0.2)

    def stop_web(self) -> None:
        self.sample_cpu()
        for pid in [self.web_master(), *self.web_workers()]:
            self.dead_cpu += self.cpu_seen.pop(pid, 0.0)
        self.procs.stop("web")

    def start_task_worker(self, n: int) -> None:
        if self.args.queue == "db":
            argv = [PY, "-m", "django", "db_worker", "--queue-name", "default", "--interval", "0.1",
                    "--no-startup-delay", "--worker-id", f"soak-{n}-{int(time.time() * 1000) % 100000}"]
        else:
            argv = [PY, "-m", "django", "rqworker", "default", "--job-class", "django_tasks_rq.Job"]
            if self.args.rq_worker_class:
                argv += ["--worker-class", self.args.rq_worker_class]
        name = f"task#{n}"
        self.procs.start(name, argv, self.env)
        if name not in self.task_names:
            self.task_names.append(name)

    def start_task_workers(self) -> None:
        if self.args.queue != "none":
            for n in range(self.args.task_workers):
                self.start_task_worker(n)

    def wait_for(self, port: int, path: str, what: str, timeout: float = 60) -> None:
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                Http.call(port, "GET", path, timeout=5)
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit(f"{what} does not answer on 127.0.0.1:{port}; see the logs in {self.data}")

    # -- processes ------------------------------------------------------------
    def web_master(self) -> int:
        proc = self.procs.running.get("web")
        return proc.pid if proc else 0

    def web_workers(self) -> list[int]:
        master = self.web_master()
        return children(master) if master else []

    def server_pids(self) -> list[int]:
        pids = [self.web_master(), *self.web_workers()]
        for name in self.task_names:
            proc = self.procs.running.get(name)
            if proc and proc.poll() is None:
                pids += [proc.pid, *children(proc.pid)]
        return [p for p in pids if p]

    def sample_cpu(self) -> None:
        for pid in self.server_pids():
            self.cpu_seen[pid] = max(self.cpu_seen.get(pid, 0.0), cpu_seconds(pid))

    def total_cpu(self) -> float:
        self.sample_cpu()
        return self.dead_cpu + sum(self.cpu_seen.values())

    # -- the stand-in's side --------------------------------------------------
    def tool(self, method: str, path: str, payload: dict | None = None, patience: float = 60) -> tuple[int, dict]:
        """A call to the stand-in's tools API, waiting out a restart of the stand-in."""
        body = json.dumps(payload).encode() if payload is not None else None
        headers = {"Content-Type": "application/json"} if body else {}
        deadline = time.time() + patience
        while True:
            try:
                status, raw = Http.call(self.sandbox_port, method, "/_sandbox" + path, body, headers, timeout=30)
                return status, json.loads(raw or b"{}")
            except (OSError, http.client.HTTPException, ValueError):
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def sandbox_sql(self, query: str, *params) -> list[tuple]:
        conn = sqlite3.connect(f"file:{self.sandbox_db}?mode=ro", uri=True, timeout=30)
        try:
            return conn.execute(query, params).fetchall()
        finally:
            conn.close()

    def sponsor_key(self) -> str:
        text = (self.data / "auth_key.py").read_text()
        return text.split("SPONSOR_KEY")[1].split('"')[1]


# ---------------------------------------------------------------------------- the soak
class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts: Counter[str] = Counter()
        self.server_errors: list[tuple[float, str, int, str]] = []  # (time, path, status, body)
        self.cut: list[tuple[float, str, str]] = []  # (time, path, error): no answer

    def add(self, key: str, n: int = 1) -> None:
        with self.lock:
            self.counts[key] += n


def client_loop(system: System, tally: Tally, next_order, rng: random.Random, buy_path: str) -> None:
    while next_order() is not None:
        started = time.time()
        try:
            status, raw = Http.call(system.web_port, "POST", buy_path, b"", timeout=60)
        except (OSError, http.client.HTTPException) as exc:
            with tally.lock:
                tally.cut.append((started, buy_path, f"{type(exc).__name__}: {exc}"))
            tally.add("buy: no answer")
            continue
        if status == 502:
            tally.add("buy: 502 PaymentError (the service refused or was down)")
            continue
        if status != 200:
            with tally.lock:
                tally.server_errors.append((started, buy_path, status, raw[:300].decode("utf-8", "replace")))
            tally.add(f"buy: HTTP {status}")
            continue
        tally.add("buy: 200")
        answer = json.loads(raw)
        order_id = answer["order_id"]
        draw = rng.random()
        verbs: list[str]
        if draw < 0.55:
            verbs = ["pay"]
            if rng.random() < 0.5:
                verbs.append("settle")
            if rng.random() < 0.3:
                verbs.append("refund")
        elif draw < 0.65:
            verbs = ["fail"]
        elif draw < 0.75:
            verbs = ["cancel"]
        elif draw < 0.85:
            verbs = ["expire"]
        else:
            verbs = []  # left to expire
            tally.add("fate: left to expire")
        for verb in verbs:
            if rng.random() < 0.3:
                time.sleep(rng.random() * 0.5)
            try:
                status, _ = system.tool("POST", f"/orders/{order_id}/{verb}", {})
            except (OSError, http.client.HTTPException, ValueError) as exc:
                tally.add(f"tool {verb}: {type(exc).__name__}")
                break
            tally.add(f"tool {verb}: HTTP {status}")
            if status != 200:
                break
        if rng.random() < 0.3:  # the return page: the app's status endpoint
            path = answer["status_url"]
            try:
                status, raw = Http.call(system.web_port, "GET", path, timeout=60)
            except (OSError, http.client.HTTPException) as exc:
                with tally.lock:
                    tally.cut.append((time.time(), "status", f"{type(exc).__name__}: {exc}"))
                continue
            tally.add(f"status: HTTP {status}")
            if status >= 500:
                with tally.lock:
                    tally.server_errors.append((time.time(), "status", status, raw[:300].decode("utf-8", "replace")))


FAULTS = [
    ("API errors", {"api_error": True}),
    ("API delay 1 s", {"api_delay": 1.0}),
    ("duplicate callbacks", {"duplicate_callbacks": True}),
    ("late callbacks", {"late_callbacks": True, "late_hold": 2.0}),
    ("bad signatures", {"bad_signature": True}),
]


def chaos_loop(system: System, stop: threading.Event, rng: random.Random, tally: Tally, web_kills_until: float) -> None:
    # Web workers are killed only early in the run (the first action is one): a payment whose start_payment was
    # cut is failed by sync only once it is never_opened_after() old, and the end of the run waits for that.
    first = True
    while not stop.wait(rng.uniform(0.5, 1.5) if first else rng.uniform(1.5, 4.0)):
        early = time.time() < web_kills_until
        action = "web" if first else rng.choice(["fault", "fault", "web", "task", "sandbox"] if early
                                                else ["fault", "fault", "task", "sandbox"])
        first = False
        if action == "fault":
            name, faults = rng.choice(FAULTS)
            try:
                system.tool("POST", "/faults", faults)
                system.events.append((time.time(), f"fault on: {name}"))
                tally.add(f"chaos: fault {name}")
                stop.wait(rng.uniform(1.0, 3.0))
                system.tool("DELETE", "/faults")
                system.events.append((time.time(), f"fault off: {name}"))
            except (OSError, http.client.HTTPException, ValueError):
                pass
        elif action == "web":
            workers = system.web_workers()
            slow = rng.random() < 0.5  # the service slow: the kill more likely meets a start_payment waiting
            if slow:
                try:
                    system.tool("POST", "/faults", {"api_delay": 1.5})
                    system.events.append((time.time(), "fault on: API delay 1.5 s, a web worker to be killed"))
                    stop.wait(1.0)
                except (OSError, http.client.HTTPException, ValueError):
                    slow = False
            if workers:
                pid = rng.choice(workers)
                system.sample_cpu()
                system.dead_cpu += system.cpu_seen.pop(pid, 0.0)
                os.kill(pid, signal.SIGKILL)
                system.events.append((time.time(), f"kill -9 web worker {pid}"))
                tally.add("chaos: kill -9 web worker" + (" (service slow)" if slow else ""))
            if slow:
                try:
                    system.tool("DELETE", "/faults")
                except (OSError, http.client.HTTPException, ValueError):
                    pass
        elif action == "task" and system.task_names:
            name = rng.choice(system.task_names)
            proc = system.procs.running.get(name)
            if proc:
                system.sample_cpu()
                for pid in [proc.pid, *children(proc.pid)]:
                    system.dead_cpu += system.cpu_seen.pop(pid, 0.0)
                system.procs.stop(name, signal.SIGKILL)
                system.events.append((time.time(), f"kill -9 task worker {proc.pid}"))
                tally.add("chaos: kill -9 task worker")
                stop.wait(0.5)
                system.start_task_worker(system.task_names.index(name))
        elif action == "sandbox":
            system.procs.stop("sandbox", signal.SIGKILL)
            system.events.append((time.time(), "kill -9 stand-in"))
            tally.add("chaos: kill -9 stand-in")
            stop.wait(1.0)
            system.start_sandbox()
            system.events.append((time.time(), "stand-in restarted"))


def cron_loop(system: System, stop: threading.Event, period: float, tally: Tally) -> None:
    while not stop.wait(period):
        result = system.manage("zentov_pay_sync", check=False)
        tally.add(f"sync: exit {result.returncode}")
        if result.returncode:
            (system.data / "sync.log").open("a").write(f"--- {time.ctime()}\n{result.stdout}{result.stderr}")


def sampler_loop(system: System, stop: threading.Event) -> None:
    while not stop.wait(0.5):
        system.sample_cpu()


def undelivered_count() -> int:
    from zentov_pay_django.models import PaymentEvent
    return PaymentEvent.objects.filter(delivered_at__isnull=True).count()


def never_opened_pending() -> list:
    from zentov_pay_django.models import Payment
    return list(Payment.objects.filter(state="pending", order_id__isnull=True).order_by("created_at"))


def settle_down(system: System, tally: Tally, timeout: float) -> bool:
    """Runs sync and deliver, as cron and an operator would, until the stand-in has nothing to send, the shop
    nothing to deliver, and no payment is pending without an order id, twice in a row. Such a payment (its web
    worker killed inside start_payment) is failed by sync once it is never_opened_after() old: the deadline
    moves to cover that wait, and the loop sleeps until then when nothing else is left."""
    from zentov_pay_django.models import Payment
    from zentov_pay_django.refresh import never_opened_after
    cutoff = never_opened_after()
    deadline, quiet = time.time() + timeout, 0
    while time.time() < deadline:
        # Callbacks of orders no payment knows (start_payment cut off) are retried by the stand-in for long: the
        # states check reports those orders; here they do not hold up the end.
        known = set(Payment.objects.exclude(order_id=None).values_list("order_id", flat=True))
        pending = sum(1 for (order_id,) in system.sandbox_sql(
            "SELECT n.order_id FROM deliveries d JOIN notifications n ON d.notification_id = n.id"
            " WHERE d.state = 'pending'") if order_id in known)
        sync = system.manage("zentov_pay_sync", check=False)
        tally.add(f"final sync: exit {sync.returncode}")
        if sync.returncode:
            (system.data / "sync.log").open("a").write(f"--- final {time.ctime()}\n{sync.stdout}{sync.stderr}")
        system.manage("zentov_pay_deliver", check=False)
        waiting = never_opened_pending()
        if pending == 0 and undelivered_count() == 0 and not waiting:
            quiet += 1
            if quiet >= 2:
                return True
        else:
            quiet = 0
        pause = 1.0
        if waiting:
            due = waiting[-1].created_at.timestamp() + cutoff + 0.5  # the youngest, then sync fails them all
            deadline = max(deadline, due + timeout)
            if pending == 0 and undelivered_count() == 0:
                pause = max(pause, due - time.time())  # nothing else to do until then
        time.sleep(pause)
    return False


def near(events: list[tuple[float, str]], when: float, kinds: tuple[str, ...], slack: float = 5.0) -> bool:
    return any(abs(t - when) <= slack and what.startswith(kinds) for t, what in events)


def run_soak(args, system: System) -> int:
    rng = random.Random(args.seed)
    tally = Tally()
    system.prepare_database()
    system.start_sandbox()
    system.start_web(args.web_workers)
    system.start_task_workers()
    setup_django(system)

    left = [args.orders]
    lock = threading.Lock()
    begin = time.time()

    def next_order():
        with lock:
            if left[0] <= 0:
                return None
            left[0] -= 1
            n = args.orders - left[0]
        if args.rate:  # paced, so that faults and kills meet orders at every step
            delay = begin + n / args.rate - time.time()
            if delay > 0:
                time.sleep(delay)
        return n

    stop = threading.Event()
    helpers = [threading.Thread(target=sampler_loop, args=(system, stop), daemon=True),
               threading.Thread(target=cron_loop, args=(system, stop, args.sync_every, tally), daemon=True)]
    if not args.no_chaos:
        helpers.append(threading.Thread(target=chaos_loop, args=(system, stop, random.Random(rng.random()), tally,
                                                                 time.time() + args.web_kills_for), daemon=True))
    for t in helpers:
        t.start()
    buy_path = "/abuy/" if args.server == "uvicorn" else "/buy/"
    started = time.time()
    clients = [threading.Thread(target=client_loop, args=(system, tally, next_order, random.Random(rng.random()),
                                                          buy_path)) for _ in range(args.clients)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    orders_seconds = time.time() - started
    stop.set()
    for t in helpers:
        t.join()
    # The end: faults off, everything up again, pending orders left to expire, then sync and delivery until quiet.
    if system.procs.running.get("sandbox") is None or system.procs.running["sandbox"].poll() is not None:
        system.start_sandbox()
    system.tool("DELETE", "/faults")
    for n, name in enumerate(system.task_names):
        proc = system.procs.running.get(name)
        if proc is None or proc.poll() is not None:
            system.start_task_worker(n)
    deadline = time.time() + args.expire_after + 5
    while time.time() < deadline:  # every pending order past its time is closed by the stand-in
        if not system.sandbox_sql("SELECT count(*) FROM orders WHERE pay_status = 0")[0][0]:
            break
        time.sleep(1.0)
    if args.settle_timeout is None:
        from zentov_pay_django.conf import get_config
        args.settle_timeout = get_config().delivery_lease + args.sync_every + 60
    waiting = never_opened_pending()
    if waiting:
        from zentov_pay_django.refresh import never_opened_after
        cutoff = never_opened_after()
        due = waiting[-1].created_at.timestamp() + cutoff - time.time()
        print(f"   {len(waiting)} payments pending without an order id; sync fails them once the youngest is "
              f"{cutoff:.0f} s old, in {max(due, 0):.0f} s", flush=True)
    quiet = settle_down(system, tally, args.settle_timeout)
    total_seconds = time.time() - started
    system.sample_cpu()
    return check(args, system, tally, orders_seconds, total_seconds, quiet)


def setup_django(system: System) -> None:
    os.environ.update({k: v for k, v in system.env.items() if k.startswith(("SOAK_", "DJANGO_", "ZENTOV_"))})
    sys.path.insert(0, str(HERE))
    import django
    django.setup()


STATE_OF = {0: "pending", 1: "paid", 2: "failed", 3: "closed"}


def expected_state(pay_status: int, settle_status: int, refund_status: int) -> str:
    if refund_status:
        return "refunded"
    if settle_status:
        return "settled"
    return STATE_OF[pay_status]


def check(args, system: System, tally: Tally, orders_seconds: float, total_seconds: float, quiet: bool) -> int:
    from soakshop.models import Handled, Order
    from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent

    failures: list[str] = []
    print(f"== soak: {args.orders} orders, {args.db}, queue {args.queue}, {args.server} x{args.web_workers}, "
          f"{args.clients} clients, {os.cpu_count()} CPUs")
    print(f"   orders phase {orders_seconds:.1f} s, until quiet {total_seconds:.1f} s"
          f"{'' if quiet else ' (NOT quiet at the deadline)'}")
    for key, n in sorted(tally.counts.items()):
        print(f"   {n:6d}  {key}")
    kills = [e for e in system.events if e[1].startswith("kill")]
    kinds_of_kill = Counter(" ".join(w.split()[:4]) if "worker" in w else w for _, w in kills)
    print(f"   {len(kills)} kills: " + ", ".join(f"{k} x{n}" for k, n in sorted(kinds_of_kill.items())))

    # 1. every payment's state equals the stand-in's
    rows = system.sandbox_sql("SELECT order_id, pay_status, settle_status, refund_status, return_url, amount, "
                              "created_at FROM orders")
    standin = {row[0]: expected_state(*row[1:4]) for row in rows}
    payments = list(Payment.objects.all())
    by_order = {p.order_id: p for p in payments if p.order_id}
    mismatched = [(p.reference, p.order_id, p.state, standin.get(p.order_id)) for p in payments
                  if p.order_id and standin.get(p.order_id) != p.state]
    no_order_id = [p for p in payments if not p.order_id]
    stuck = [p for p in no_order_id if p.state == "pending"]
    orphans = [row for row in rows if row[0] not in by_order]
    never_opened = [p for p in no_order_id if p.state == "failed" and p.reason.startswith("never opened")]
    print(f"-- states: {len(payments)} payments, {len(by_order)} with an order id, {len(standin)} orders at the stand-in")
    print(f"   {len(payments) - len(mismatched) - len(no_order_id)} equal the stand-in's, {len(mismatched)} differ; "
          f"{len(no_order_id)} without an order id ({len(stuck)} of them still pending, {len(never_opened)} never "
          f"opened, failed by sync); {len(orphans)} stand-in orders no payment knows (orphans)")
    why = Counter(p.reason.split(":")[0][:60] for p in no_order_id if p.state == "failed")
    print("   failed without an order id: " + (", ".join(f"{k!r} {n}" for k, n in why.most_common()) or "none"))
    for p in never_opened:
        print(f"   never opened, failed by sync: reference {p.reference}, created {p.created_at:%H:%M:%S.%f}, "
              f"failed {p.updated_at:%H:%M:%S.%f}")
    for row in mismatched[:10]:
        print(f"   differs: reference {row[0]} order {row[1]}: app {row[2]}, stand-in {row[3]}")
    for p in stuck[:5]:
        print(f"   pending without an order id: reference {p.reference}, created {p.created_at:%H:%M:%S.%f}")
    if mismatched:
        failures.append(f"{len(mismatched)} payments differ from the stand-in")
    if stuck:
        failures.append(f"{len(stuck)} payments pending with no order id")
    # An orphan is an order the stand-in opened whose order id never reached the app: start_payment was cut
    # (its web worker killed, the stand-in killed before it answered, or TIMEOUT ran out while the service was
    # slow). The shop's order number in its return_url names the payment, which must then have failed without
    # an order id, for the same amount; an orphan that names nothing, or a payment that is not so, is a failure.
    shop_payments = {p.object_id: p for p in payments}
    explained, unexplained = Counter(), []
    for order_id, *_, return_url, amount, created in orphans:
        p = shop_payments.get(return_url.rstrip("/").rsplit("/", 1)[-1]) if return_url else None
        if p is None or p.order_id or p.state != "failed" or float(p.amount) != float(amount):
            unexplained.append((order_id, return_url, p and (p.reference, p.state, p.order_id, str(p.amount))))
            continue
        cause = "never opened" if p.reason.startswith("never opened") else p.reason.split(":")[0][:60]
        near_chaos = near(system.events, created, ("kill", "fault"), 5.0)
        explained[f"{cause}{'' if near_chaos else ' (no kill or fault within 5 s)'}"] += 1
    if orphans:
        print("   orphans, by their payment's failure: " + ", ".join(f"{k} {n}" for k, n in sorted(explained.items())))
    for row in unexplained[:5]:
        print(f"   orphan without a failed payment of it: order {row[0]}, return_url {row[1]!r}, payment {row[2]}")
    if unexplained:
        failures.append(f"{len(unexplained)} orders at the stand-in that no failed payment without an order id names")
    states = Counter(p.state for p in payments)
    print("   app states: " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())))

    # 2. every event delivered, in order, its effect applied exactly once
    events = list(PaymentEvent.objects.select_related("payment").order_by("pk"))
    undelivered = [e for e in events if e.delivered_at is None]
    handled = list(Handled.objects.all())
    handled_by_event = Counter(str(h.event_id) for h in handled)
    to_handle = [e for e in events if e.delivered_at is not None and not e.superseded and e.payment.object_id]
    missing = [e for e in to_handle if handled_by_event[str(e.event_id)] == 0]
    event_ids = {str(e.event_id) for e in events}
    strange = [h for h in handled if str(h.event_id) not in event_ids]
    double = [k for k, n in handled_by_event.items() if n > 1]
    effects = dict(Order.objects.values_list("pk", "effects"))
    per_order = Counter(h.order_id for h in handled)
    double_effects = [pk for pk, n in effects.items() if n != per_order.get(pk, 0)]
    out_of_order = []
    by_payment = defaultdict(list)
    for h in handled:
        by_payment[h.reference].append(h)
    for ref, rows in by_payment.items():
        rows.sort(key=lambda h: h.applied_at)
        if [h.event_pk for h in rows] != sorted(h.event_pk for h in rows):
            out_of_order.append((ref, [(h.kind, h.event_pk) for h in rows]))
    kinds = Counter(e.kind for e in events)
    print(f"-- events: {len(events)} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))}); "
          f"{len(undelivered)} undelivered; {sum(e.superseded for e in events)} superseded; "
          f"{sum(e.attempts > 1 for e in events)} delivered more than once (a receiver raised or a worker died)")
    print(f"   effects: {len(handled)} handled events, {len(missing)} delivered without an effect, "
          f"{len(double)} event_ids handled twice, {len(double_effects)} orders whose effect count is off, "
          f"{len(out_of_order)} payments whose effects ran out of order, {len(strange)} effects of unknown events")
    waits = sorted((((e.delivered_at - e.created_at).total_seconds(), e) for e in events if e.delivered_at),
                   key=lambda w: w[0])
    late = [w for w in waits if w[0] > 10]
    if waits:
        print(f"   written -> delivered: p50 {quantile([w for w, _ in waits], 0.5):.2f} s, max {waits[-1][0]:.1f} s "
              f"({waits[-1][1].kind} of {waits[-1][1].payment.reference}, {waits[-1][1].attempts} attempts); "
              f"{len(late)} events waited over 10 s (for sync: a receiver raised, or a worker died holding them)")
    for e in undelivered[:5]:
        print(f"   undelivered: event {e.event_id} {e.kind} of {e.payment.reference} (order {e.payment.order_id}), "
              f"attempts {e.attempts}, last error {e.last_error[:120]!r}, claimed by "
              f"{getattr(e, 'claimed_by', '')!r} until {getattr(e, 'claimed_until', None)}")
    for e in missing[:5]:
        print(f"   no effect: event {e.event_id} {e.kind} of {e.payment.reference}")
    by_pk = {e.pk: e for e in events}
    for ref, rows in out_of_order[:5]:
        print(f"   out of order: {ref}: effects in this order: " + ", ".join(
            f"{kind} (event {pk}, attempts {by_pk[pk].attempts}, delivered {by_pk[pk].delivered_at:%H:%M:%S.%f}, "
            f"effect {time.strftime('%H:%M:%S', time.gmtime(h.applied_at))}{h.applied_at % 1:.3f})"
            for kind, pk, h in [(h.kind, h.event_pk, h) for h in sorted(by_payment[ref], key=lambda h: h.applied_at)]
            if pk in by_pk))
    if undelivered:
        failures.append(f"{len(undelivered)} events undelivered")
    if missing or double or double_effects or strange:
        failures.append(f"effects: {len(missing)} missing, {len(double)} doubled, {len(double_effects)} counts off, "
                        f"{len(strange)} unknown")
    if out_of_order:
        failures.append(f"{len(out_of_order)} payments with effects out of order")
    # each payment past pending has heard of its state (a jump to refunded announces refunded only)
    heard = defaultdict(set)
    for e in events:
        heard[e.payment_id].add(e.kind)
    unheard = [p for p in payments if p.state not in ("pending",) and p.order_id and p.state not in heard[p.pk]]
    print(f"   {len(unheard)} payments past pending with no event of their state")
    for p in unheard[:5]:
        print(f"   unheard: {p.reference} {p.state}, events {sorted(heard[p.pk])}")
    if unheard:
        failures.append(f"{len(unheard)} payments with no event of their state")
    anomalies = [e for e in events if e.kind == "anomaly"]
    for e in anomalies[:5]:
        print(f"   anomaly: {e.payment.reference} ({e.payment.state}): {e.detail[:160]}")

    # 3. no 5xx but those in flight in a killed process
    kill_kinds = ("kill -9 web", "kill -9 stand-in")
    attempts = system.sandbox_sql(
        "SELECT n.order_id, n.status, json_extract(n.body, '$.notify_id'), a.at, a.http_status, a.error, a.response, "
        "d.id FROM attempts a JOIN deliveries d ON a.delivery_id = d.id JOIN notifications n ON d.notification_id = n.id")
    # 503 "not known yet" is the notify view's answer by design to a callback of an order no payment has (yet):
    # the service retries. Counted apart; the orders no payment ever got are the states check's failure.
    unmatched_503 = [a for a in attempts if a[4] == 503 and "not known yet" in (a[6] or "")]
    callback_5xx = [a for a in attempts if a[4] and a[4] >= 500 and a not in unmatched_503]
    cut_callbacks = [a for a in attempts if a[4] is None]
    excused = [e for e in tally.server_errors if near(system.events, e[0], kill_kinds)]
    bad = [e for e in tally.server_errors if e not in excused]
    excused_cb = [a for a in callback_5xx if near(system.events, a[3], kill_kinds)]
    bad_cb = [a for a in callback_5xx if a not in excused_cb]
    print(f"-- 5xx: shop pages {len(tally.server_errors)} ({len(excused)} beside a kill), callbacks answered 5xx "
          f"{len(callback_5xx)} ({len(excused_cb)} beside a kill); no answer at all: {len(tally.cut)} page requests, "
          f"{len(cut_callbacks)} callback attempts (in flight at a kill, the stand-in down, or cut at its deadline); "
          f"{len(unmatched_503)} callbacks answered 503 'not known yet' (of {len({a[0] for a in unmatched_503})} orders)")
    for e in bad[:5]:
        print(f"   page {e[1]} HTTP {e[2]} at {time.strftime('%H:%M:%S', time.localtime(e[0]))}: {e[3][:200]!r}")
    for a in bad_cb[:5]:
        print(f"   callback {a[2]} ({a[1]}) HTTP {a[4]}: {a[6][:200]!r}")
    if bad or bad_cb:
        failures.append(f"{len(bad)} pages and {len(bad_cb)} callbacks answered 5xx away from any kill")

    # 4. receipts equal the callbacks the stand-in sent
    receipts = Counter(CallbackReceipt.objects.values_list("notify_id", flat=True))
    # Each attempt the shop answered left one receipt; an attempt cut off (the stand-in's deadline, a worker
    # killed) may or may not have: answered <= receipts <= all attempts, per notify_id.
    answered = Counter(a[2] for a in attempts if a[4] is not None)
    tried = Counter(a[2] for a in attempts)
    when = {a[2]: a[3] for a in attempts}
    diff = {k: (answered.get(k, 0), receipts.get(k, 0)) for k in set(tried) | set(receipts)
            if not answered.get(k, 0) <= receipts.get(k, 0) <= tried.get(k, 0)}
    excused_diff = {k: v for k, v in diff.items() if k in when and near(system.events, when[k], kill_kinds, 30)}
    # The stand-in writes an attempt down once the shop has answered it: killed in between, it has sent a
    # callback (the shop kept its receipt) that it never recorded. Such a surplus receipt is one received
    # in the seconds before a kill of the stand-in, and only as many of them as the surplus is are excused.
    sandbox_kills = [t for t, what in system.events if what.startswith("kill -9 stand-in")]
    received = {}
    for nid, at in CallbackReceipt.objects.filter(notify_id__in=list(diff)).values_list("notify_id", "received_at"):
        received.setdefault(nid, []).append(at.timestamp())
    unrecorded = {}
    for k, (_a, r) in diff.items():
        surplus = r - tried.get(k, 0)
        if k in excused_diff or surplus <= 0:
            continue
        before_kill = [at for at in received.get(k, ()) if any(t - 10 <= at <= t + 1 for t in sandbox_kills)]
        if len(before_kill) >= surplus:
            unrecorded[k] = before_kill
    excused_diff.update({k: diff[k] for k in unrecorded})
    bad_diff = {k: v for k, v in diff.items() if k not in excused_diff}
    print(f"-- receipts: {sum(receipts.values())} receipts, {sum(answered.values())} callback attempts answered "
          f"(of {len(attempts)}); {len(diff)} notify_ids outside answered <= receipts <= attempts, "
          f"{len(excused_diff)} of them beside a kill ({len(unrecorded)} with a receipt more than the stand-in's "
          f"attempts, received in the 10 s before the stand-in was killed: sent, answered, never recorded)")
    for k, ats in list(unrecorded.items())[:5]:
        print(f"   {k}: receipt at {', '.join(time.strftime('%H:%M:%S', time.localtime(at)) for at in ats)}; "
              f"stand-in killed at {', '.join(time.strftime('%H:%M:%S', time.localtime(t)) for t in sandbox_kills if any(t - 10 <= at <= t + 1 for at in ats))}")
    for k, (a, r) in list(bad_diff.items())[:5]:
        print(f"   {k}: the stand-in saw {a} answers of {tried.get(k, 0)} attempts, the shop kept {r} receipts")
    if bad_diff:
        failures.append(f"{len(bad_diff)} notify_ids whose receipts differ from the stand-in's answered attempts")
    outcomes = Counter(CallbackReceipt.objects.values_list("outcome", flat=True))
    print("   receipt outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))

    # figures
    first_sent = {}
    for order_id, status, _nid, at, *_ in attempts:
        key = (order_id, status)
        first_sent[key] = min(first_sent.get(key, at), at)
    lag, before_callback = [], 0
    order_of_ref = {p.reference: p.order_id for p in payments}
    for h in handled:
        key = (order_of_ref.get(h.reference), h.kind)
        if key in first_sent:
            if h.applied_at >= first_sent[key]:
                lag.append(h.applied_at - first_sent[key])
            else:  # the state came first through the status endpoint or sync: no callback made this effect
                before_callback += 1
    cpu = system.total_cpu()
    n_receipts = sum(receipts.values())
    print(f"-- figures: {len(payments) / orders_seconds:.1f} orders/s, {n_receipts / total_seconds:.1f} callbacks/s "
          f"over the whole run; callback sent -> effect p50 {quantile(lag, 0.5) * 1000:.0f} ms, "
          f"p90 {quantile(lag, 0.9) * 1000:.0f} ms, p99 {quantile(lag, 0.99) * 1000:.0f} ms (n={len(lag)}, first attempt to effect, faults and kills included; {before_callback} effects came "
          f"before their callback, through the status endpoint or sync); "
          f"server CPU {cpu:.1f} s, {cpu / max(n_receipts, 1) * 1000:.1f} ms per callback")
    if not quiet:
        failures.append("sync and delivery did not become quiet before the deadline")
    print(f"-- logs in {system.data}")
    if failures:
        print("FAIL: " + "; ".join(failures))
        return 1
    print("PASS: every invariant holds")
    return 0


# ---------------------------------------------------------------------------- the benchmark
def make_payments(system: System, n: int, clients: int) -> tuple[list[dict], float]:
    made: list[dict] = []
    lock = threading.Lock()
    left = [n]

    def work():
        while True:
            with lock:
                if left[0] <= 0:
                    return
                left[0] -= 1
            status, raw = Http.call(system.web_port, "POST", "/buy/", b"", timeout=60)
            if status == 200:
                with lock:
                    made.append(json.loads(raw))
    started = time.perf_counter()
    threads = [threading.Thread(target=work) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return made, time.perf_counter() - started


def blast(system: System, path: str, bodies: list[tuple[bytes, dict]], clients: int,
          rate: float | None = None) -> tuple[float, dict[str, float]]:
    """Posts the signed callbacks from `clients` threads (paced at `rate` per second when given)."""
    sent: dict[str, float] = {}
    lock = threading.Lock()
    queue = list(enumerate(bodies))
    start = time.perf_counter()
    wall0 = time.time()

    def work():
        while True:
            with lock:
                if not queue:
                    return
                i, (body, headers) = queue.pop(0)
            if rate:
                delay = wall0 + i / rate - time.time()
                if delay > 0:
                    time.sleep(delay)
            at = time.time()
            status, raw = Http.call(system.web_port, "POST", path, body, headers, timeout=60)
            if status != 200:
                print(f"   {path}: HTTP {status} {raw[:200]!r}", file=sys.stderr)
            with lock:
                sent[json.loads(body)["order_id"]] = at
    threads = [threading.Thread(target=work) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start, sent


def run_bench(args, system: System) -> int:
    from zentov_pay_sandbox.testing import make_callback

    system.prepare_database()
    system.start_sandbox()
    setup_django(system)
    key = system.sponsor_key()

    def bodies(made):
        return [make_callback(key, order_id=m["order_id"], status="paid", amount=m["amount"], currency="CNY",
                              pay_mode="direct") for m in made]

    lines = [(f"== benchmark: PostgreSQL, gunicorn sync workers, queue {args.queue}, {os.cpu_count()} CPUs, "
             f"{args.clients} client threads in this process")]
    rates = {}
    for workers in (1, 2, 4):
        system.start_web(workers)
        made, seconds = make_payments(system, args.bench_orders, args.clients)
        orders_rate = len(made) / seconds
        third = len(made) // 3
        paths = ("/zentov/notify/", "/minimal/notify/", "/same-rows/notify/")
        sets = {path: bodies(made[k * third:(k + 1) * third]) for k, path in enumerate(paths)}
        # Alternate batches so every view sees the same conditions.
        took_s = dict.fromkeys(paths, 0.0)
        cpu_s = dict.fromkeys(paths, 0.0)
        other = {path: [0.0, 0.0] for path in paths}  # postgres, driver
        batch = max(40, third // 4)
        for i in range(0, third, batch):
            for path in paths:
                cpu0, pg0, me0 = system.total_cpu(), postgres_cpu(), own_cpu()
                took, _ = blast(system, path, sets[path][i:i + batch], args.clients)
                cpu_s[path] += system.total_cpu() - cpu0
                other[path][0] += postgres_cpu_since(pg0)
                other[path][1] += own_cpu() - me0
                took_s[path] += took
        app_rate, minimal_rate, same_rate = (third / took_s[path] for path in paths)
        rates[workers] = (orders_rate, app_rate)
        lines.append(f"   {workers} web worker{'s' if workers > 1 else ' '}: {orders_rate:7.1f} orders/s, "
                     f"notify {app_rate:7.1f} callbacks/s ({cpu_s[paths[0]] / third * 1000:.2f} ms CPU each), "
                     f"minimal view {minimal_rate:7.1f} ({cpu_s[paths[1]] / third * 1000:.2f} ms): "
                     f"ratio {app_rate / minimal_rate:.2f}; the same rows by hand {same_rate:7.1f} "
                     f"({cpu_s[paths[2]] / third * 1000:.2f} ms): ratio {app_rate / same_rate:.2f}")
        print(lines[-1], flush=True)
        for path, (pg, me) in other.items():
            lines.append(f"      {path}: PostgreSQL {pg / third * 1000:.2f} ms CPU per callback, this driver "
                         f"{me / third * 1000:.2f} ms; machine busy "
                         f"{(pg + me + cpu_s[path]) / took_s[path] / (os.cpu_count() or 1) * 100:.0f}%")
            print(lines[-1], flush=True)
        system.stop_web()
    lines.append(f"   2 workers / 1 worker: orders {rates[2][0] / rates[1][0]:.2f}x, notify {rates[2][1] / rates[1][1]:.2f}x; "
                 f"4 / 1: orders {rates[4][0] / rates[1][0]:.2f}x, notify {rates[4][1] / rates[1][1]:.2f}x")
    print(lines[-1], flush=True)
    # Receivers on the queue: callbacks at half the saturating rate of 2 web workers, time to the receiver's effect.
    if args.queue != "none":
        system.start_web(2)
        system.start_task_workers()
        drain0 = time.time()
        from zentov_pay_django.models import PaymentEvent
        while PaymentEvent.objects.filter(delivered_at__isnull=True).exists() and time.time() < drain0 + 600:
            time.sleep(0.5)
        backlog = PaymentEvent.objects.count()
        lines.append(f"   the events of the runs above ({backlog}) delivered by {args.task_workers} task workers in "
                     f"{time.time() - drain0:.1f} s")
        print(lines[-1], flush=True)
        made, _ = make_payments(system, args.bench_orders, args.clients)
        rate = rates[2][1] / 2
        took, sent = blast(system, "/zentov/notify/", bodies(made), args.clients, rate=rate)
        from soakshop.models import Handled
        deadline = time.time() + 120
        refs = {m["reference"]: m["order_id"] for m in made}
        while Handled.objects.filter(reference__in=refs, kind="paid").count() < len(made) and time.time() < deadline:
            time.sleep(0.5)
        lag = [h.applied_at - sent[refs[h.reference]] for h in Handled.objects.filter(reference__in=refs, kind="paid")]
        lines.append(f"   queue {args.queue}, {args.task_workers} task workers, callbacks at {rate:.1f}/s (half of 2 "
                     f"workers' saturating rate): callback sent -> receiver's effect p50 {quantile(lag, 0.5) * 1000:.0f} ms, "
                     f"p99 {quantile(lag, 0.99) * 1000:.0f} ms, max {max(lag, default=float('nan')) * 1000:.0f} ms "
                     f"(n={len(lag)} of {len(made)})")
        print(lines[-1], flush=True)
    if args.bench_out:
        Path(args.bench_out).write_text("\n".join(lines) + "\n")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=300)
    parser.add_argument("--db", choices=["postgresql", "sqlite"], default="postgresql")
    parser.add_argument("--queue", choices=["db", "rq", "none"], default="db")
    parser.add_argument("--server", choices=["gunicorn", "uvicorn"], default="gunicorn")
    parser.add_argument("--web-workers", type=int, default=4)
    parser.add_argument("--task-workers", type=int, default=2)
    parser.add_argument("--rq-worker-class", help="rqworker's --worker-class (default: RQ's, a process per job)")
    parser.add_argument("--clients", type=int, default=8, help="client threads")
    parser.add_argument("--rate", type=float, default=8.0, help="orders started per second at most (0: no limit)")
    parser.add_argument("--pghost", default=os.environ.get("SOAK_PGHOST", ""), help="PostgreSQL's socket folder")
    parser.add_argument("--pgname", default="soak")
    parser.add_argument("--redis-url", default=os.environ.get("SOAK_REDIS_URL", "redis://127.0.0.1:6379/0"))
    parser.add_argument("--expire-after", type=int, default=20, help="the stand-in closes pending orders after this")
    parser.add_argument("--sync-every", type=float, default=5.0, help="seconds between zentov_pay_sync runs")
    parser.add_argument("--settle-timeout", type=float, default=None,
                        help="seconds the end may take to become quiet, beyond the wait for never-opened payments"
                             " (default: one DELIVERY_LEASE, one sync interval and a minute)")
    parser.add_argument("--web-kills-for", type=float, default=8.0,
                        help="web workers are killed only in the first this many seconds")
    parser.add_argument("--slow-rate", type=float, default=0.01, help="share of receiver calls that sleep")
    parser.add_argument("--slow-seconds", type=float, default=2.0)
    parser.add_argument("--raise-rate", type=float, default=0.02, help="share of receiver calls that raise")
    parser.add_argument("--no-chaos", action="store_true", help="no faults and no kills")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--bench", action="store_true", help="measure instead of soaking")
    parser.add_argument("--bench-orders", type=int, default=400, help="payments per measurement")
    parser.add_argument("--bench-out", help="also write the benchmark's lines to this file")
    parser.add_argument("--data", help="keep the logs and files here (default: a temporary folder)")
    args = parser.parse_args(argv)
    if args.db == "postgresql" and not args.pghost:
        parser.error("--pghost (PostgreSQL's socket folder) is needed with --db postgresql")
    if args.bench:
        args.slow_rate = args.raise_rate = 0.0
        args.expire_after = 0
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print(f"soak.py seed {args.seed}", flush=True)
    data = Path(args.data or tempfile.mkdtemp(prefix="zentov-soak-"))
    data.mkdir(parents=True, exist_ok=True)
    system = System(args, data)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run_bench(args, system) if args.bench else run_soak(args, system)
    finally:
        system.procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
