"""One Client shared by many threads: every call gets its own right answer
and its own nonce, also while another thread runs the garbage collector,
and the interpreter exits cleanly while daemon threads are mid-call."""

from __future__ import annotations

import gc
import json
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from scripted_service import Recorded, Reply
from signature import sign

THREADS = 16
CALLS = 2000


def request_fields(rec: Recorded) -> dict[str, str]:
    text = rec.body.decode() if rec.method == "POST" else urllib.parse.urlsplit(rec.path).query
    return dict(urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True))


def echo(rec: Recorded) -> Reply:
    """Answers each request with data derived from it, so every caller can
    check that it got the answer to its own request."""
    fields = request_fields(rec)
    if rec.method == "POST":
        data = {"order_id": "P-" + fields["user_notify_url"], "pay_url": "https://pay.example/" + fields["nonce"]}
    else:
        order = fields["order_id"]
        data = {"order_id": order, "pay_status": int(order.split("-")[1]), "amount": order}
    return Reply(200, b'{"data": %s}' % json.dumps(data).encode())


def one_call(client, thread: int, i: int) -> None:
    """One call of the mix; raises AssertionError when the answer is not this call's."""
    tag = f"{thread}-{i}"
    kind = (thread + i) % 3
    if kind == 0:
        result = client.create_payment(thread + i / 100, "CNY", f"r{tag}", f"n{tag}", return_url=f"u{tag}")
        assert result.order_id == f"P-n{tag}", (tag, result)
    elif kind == 1:
        order = f"Q-{thread * 10_000 + i}-{tag}"
        status = client.query_order(order)
        assert (status.order_id, status.pay_status, status.amount) == (order, thread * 10_000 + i, order), (tag, status)
    else:
        body = '{"status":"paid","order_id":"V%s","amount":"%d"}' % (tag, i)
        assert client.verify_callback(body, sign(body)) == {"status": "paid", "order_id": f"V{tag}", "amount": str(i)}


@pytest.fixture
def busy_service(service):
    service.responder = echo
    # Sixteen clients connect at once: a deeper backlog than socketserver's 5.
    service.server.socket.listen(128)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    yield service
    sys.setswitchinterval(old)


@pytest.mark.parametrize("collector", [False, True], ids=["plain", "with-gc-thread"])
def test_sixteen_threads_share_one_client(busy_service, client, collector):
    service = busy_service
    errors: list[BaseException] = []
    start = threading.Barrier(THREADS + collector)
    done = threading.Event()
    per_thread = CALLS // THREADS if not collector else CALLS // THREADS // 4

    def worker(thread: int) -> None:
        try:
            start.wait()
            for i in range(per_thread):
                one_call(client, thread, i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def collect() -> None:
        start.wait()
        for _ in range(100_000):
            began = time.perf_counter()
            gc.collect()
            # Lets the callers run between collections, at least twice as
            # long as one took: on a free-threaded CPython a collection stops
            # every thread, and on a loaded machine back-to-back collections
            # left the callers almost no time to run (minutes for this test).
            if done.wait(max(0.01, 2 * (time.perf_counter() - began))):
                return

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    gc_thread = threading.Thread(target=collect) if collector else None
    for t in threads + ([gc_thread] if gc_thread else []):
        t.start()
    for t in threads:
        t.join(timeout=300)
    done.set()
    if gc_thread:
        gc_thread.join(timeout=60)

    assert not any(t.is_alive() for t in threads), "a worker never finished"
    assert errors == []
    network_calls = sum(1 for t in range(THREADS) for i in range(per_thread) if (t + i) % 3 != 2)
    nonces = [request_fields(rec)["nonce"] for rec in service.requests]
    assert len(nonces) == network_calls
    assert len(set(nonces)) == len(nonces), "two requests carried the same nonce"


CHILD = textwrap.dedent(
    """
    import hashlib, hmac, sys, threading, urllib.request
    import zentov_pay

    # urllib's default opener loads the CA store through OpenSSL on first
    # use; a daemon thread still inside that at exit crashes the process in
    # OpenSSL's own exit handler, with or without this module. Built here, once.
    urllib.request.install_opener(urllib.request.build_opener())
    # A request looks up the idna codec, importing it on first use; on a
    # free-threaded CPython 3.13, a daemon thread still inside an import at
    # exit deadlocks the finalizing main thread on the sys.modules lock,
    # with or without this module. Imported here, once.
    import encodings.idna
    client = zentov_pay.Client("ck", "sk")
    body = '{"status": "paid"}'
    signature = hmac.new(b"sk", body.encode(), hashlib.sha256).hexdigest()
    calls = [lambda: client.query_order("A1"), lambda: client.create_payment(1, "CNY", "r", "n"),
             lambda: client.verify_callback(body, signature)]
    started = threading.Semaphore(0)

    def worker(call):
        for _ in range(100_000):
            started.release()
            try:
                call()
            except Exception:
                pass

    for k in range(10):
        threading.Thread(target=worker, args=(calls[k % 5 // 2],), daemon=True).start()
    for _ in range(int(sys.argv[1])):
        started.acquire()
    print("main thread leaves", flush=True)
    """
)


# CPython 3.12/3.13 end a daemon thread that wants the GIL back during
# finalization with pthread_exit; its forced unwind runs through the module's
# frames, which must let it pass without touching the interpreter. The server
# answers each request at once, or once the next request has arrived (calls
# overlap and are in flight at exit), or not before the child has exited.
@pytest.mark.parametrize("answers", ["at-once", "when-the-next-arrives", "after-exit"])
@pytest.mark.parametrize("calls_before_exit", [10, 60])
def test_interpreter_exits_cleanly_while_daemon_threads_are_mid_call(service, answers, calls_before_exit):
    arrived = threading.Condition()
    count = [0]
    child_gone = threading.Event()

    def respond(rec: Recorded) -> Reply:
        with arrived:
            count[0] += 1
            mine = count[0]
            arrived.notify_all()
            if answers == "when-the-next-arrives":
                arrived.wait_for(lambda: count[0] > mine or child_gone.is_set())
            elif answers == "after-exit":
                arrived.wait_for(child_gone.is_set)
        return Reply(200, b'{"data": {"order_id": "A1"}}')

    service.responder = respond
    service.server.socket.listen(128)
    service.server.handle_error = lambda request, address: None  # replies to a child that is gone
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(calls_before_exit)], capture_output=True, text=True,
                              timeout=300)
    finally:
        with arrived:
            child_gone.set()
            arrived.notify_all()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "main thread leaves\n"
    assert "Fatal Python error" not in proc.stderr
