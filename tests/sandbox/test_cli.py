"""The command line: serve's start-up lines, a taken port, the tools with and without a running server."""

import json
import re
import socket
import subprocess
import sys
import time

import pytest
from sandbox_wire import Receiver, Server, Wire

from zentov_pay_sandbox import Sandbox


def run_cli(env, *args, timeout=30):
    return subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_taken_port_gives_one_clear_line(cli_env, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_cli(cli_env, "--port", str(port), "--db", str(tmp_path / "x.sqlite3"))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"zentov-sandbox: port {port} on 127.0.0.1 is already in use by another program;"
        " stop it, or pass another --port (0 picks a free one)"
    ]


def test_serve_then_tools_through_the_running_server(cli_env, tmp_path):
    db = str(tmp_path / "cli.sqlite3")
    receiver = Receiver()
    server = Server(cli_env, "--port", "0", "--db", db, "--fast-retries", "--write-auth-key", str(tmp_path / "app"), "--quiet")
    try:
        assert server.lines[1] == f"export ZENTOV_PAY_BASE_URL={server.base_url}"
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+", server.base_url)
        assert (tmp_path / "app" / "auth_key.py").read_text().splitlines()[1:] == [
            f'COMMUNITY_KEY = "{server.community_key}"',
            f'SPONSOR_KEY = "{server.sponsor_key}"',
        ]
        wire = Wire(server.base_url, server.community_key, server.sponsor_key)
        order_id = wire.create_ok(user_notify_url=receiver.url)

        # the tools find the server through the database and act through it: the callback goes out at once
        result = run_cli(cli_env, "pay", order_id, "--db", db)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines()[0] == f"{order_id}: paid"
        (call,) = receiver.wait_for(1)
        assert json.loads(call["body"])["status"] == "paid"

        result = run_cli(cli_env, "pay", order_id, "--db", db)
        assert result.returncode == 1
        assert result.stderr.strip() == (
            f"zentov-sandbox: cannot pay order {order_id}: it is paid; only a pending order can be paid (HTTP 409)"
        )
        orders = json.loads(run_cli(cli_env, "orders", "--json", "--url", server.base_url).stdout)
        assert [(o["order_id"], o["state"]) for o in orders] == [(order_id, "paid")]
        keys = json.loads(run_cli(cli_env, "keys", "--json", "--db", db).stdout)
        assert keys == {"community_key": server.community_key, "sponsor_key": server.sponsor_key}
        # wait for the server to record the attempt before listing it
        deadline = time.monotonic() + 5
        while "HTTP 200" not in (listing := run_cli(cli_env, "deliveries", order_id, "--db", db).stdout):
            assert time.monotonic() < deadline, listing
            time.sleep(0.1)
        assert listing.splitlines()[0] == f"#1 {order_id} paid -> {receiver.url}: delivered"
    finally:
        code, rest = server.stop()
        receiver.close()
    assert code == 0 and rest.strip() == "stopped"

    # no server now: the tools work on the file, and the callback waits for the next start
    result = run_cli(cli_env, "settle", order_id, "--db", db)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{order_id}: settled",
        "  amount 10.5 CNY (split), settle_amount 9.45, royalty 1.05 to recipient@example.com",
        "  (no stand-in is serving this database: callbacks go out when it next starts)",
    ]
    deliveries = json.loads(run_cli(cli_env, "deliveries", "--json", "--db", db).stdout)
    assert [(d["event"], d["state"]) for d in deliveries] == [("paid", "delivered"), ("settled", "pending")]


def test_tools_on_an_offline_database_close_expired_orders(cli_env, tmp_path):
    db = tmp_path / "offline.sqlite3"
    with Sandbox(db=db, port=0, expire_after=0.3) as sb:
        order_id = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok()
    time.sleep(0.4)
    result = run_cli(cli_env, "pay", order_id, "--db", str(db))
    assert result.returncode == 1
    assert "it is closed (expired); only a pending order can be paid" in result.stderr
    result = run_cli(cli_env, "orders", "--db", str(db))
    assert re.search(rf"^{order_id}\s+closed \(expired\)\s+10\.5\s+CNY\s+split", result.stdout, re.M), result.stdout


@pytest.mark.parametrize(
    "args,message",
    [
        (["orders", "--db", "nowhere.sqlite3"], "no database at nowhere.sqlite3"),
        (["pay", "ord_x", "--db", ":memory:"], "a ':memory:' database lives inside its server"),
        (["--royalty-rate", "1.5"], "--royalty-rate: must lie between 0 and 1"),
        (["--port", "70000"], "--port: must be 0..65535"),
    ],
)
def test_bad_invocations(cli_env, tmp_path, args, message):
    result = subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", *args], env=cli_env, cwd=tmp_path, capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 2
    assert message in result.stderr


def test_a_killed_server_sends_its_in_flight_callback_after_restart(cli_env, tmp_path):
    db = str(tmp_path / "crash.sqlite3")
    receiver = Receiver()
    receiver.delay = 3.0  # the first attempt is still waiting for an answer when the server dies
    try:
        server = Server(cli_env, "--port", "0", "--db", db, "--fast-retries", "--quiet")
        try:
            wire = Wire(server.base_url, server.community_key, server.sponsor_key)
            order_id = wire.create_ok(user_notify_url=receiver.url)
            assert run_cli(cli_env, "pay", order_id, "--url", server.base_url).returncode == 0
            assert receiver.arrived.wait(5)
            assert receiver.calls == []  # the receiver is holding the attempt
        finally:
            server.kill()
        receiver.delay = 0.0
        with Sandbox(db=db, port=0, fast_retries=True) as sb:
            (delivery,) = sb.wait_for_deliveries(order_id, timeout=10)
        # the attempt cut short by the crash left no record; the restart sent it again
        assert delivery["state"] == "delivered"
        assert [a["http_status"] for a in delivery["attempts"]] == [200]
    finally:
        receiver.close()
