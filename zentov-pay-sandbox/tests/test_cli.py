"""The command line: serve's start-up lines, a taken port, the tools with and without a running server."""

import json
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest
from sandbox_wire import Receiver, Server, Wire, free_port, play_out, sign

from zentov_pay_sandbox import Faults, Sandbox
from zentov_pay_sandbox.clock import ManualClock
from zentov_pay_sandbox.store import Store


def run_cli(env, *args, timeout=30):
    return subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_taken_port_gives_one_clear_line(cli_env, tmp_path):
    with Receiver() as taken:
        port = taken.port
        result = run_cli(cli_env, "--port", str(port), "--db", str(tmp_path / "x.sqlite3"))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"zentov-sandbox: port {port} on 127.0.0.1 is already in use by another program;"
        " stop it, or pass another --port (0 picks a free one)"
    ]


def test_serve_then_tools_through_the_running_server(cli_env, tmp_path, receiver):
    db = str(tmp_path / "cli.sqlite3")
    server = Server(cli_env, "--port", "0", "--db", db, "--fast-retries", "--write-auth-key", str(tmp_path / "app"))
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
        # the server logs the attempt once it has recorded it
        server.wait_for_log(re.escape(f"callback {order_id} paid -> {receiver.url}: HTTP 200 (attempt 1, delivered)"))
        listing = run_cli(cli_env, "deliveries", order_id, "--db", db).stdout
        assert listing.splitlines()[0] == f"#1 {order_id} paid -> {receiver.url}: delivered"
    finally:
        code, rest = server.stop()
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
    # the stand-in's clock a minute behind: the order it makes expired half a minute ago, by the tools' clock
    with Sandbox(db=db, port=0, expire_after=30, clock=ManualClock(time.time() - 60)) as sb:
        order_id = Wire.of(sb).create_ok()
        assert sb.order(order_id)["state"] == "pending"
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


def test_a_killed_server_sends_its_in_flight_callback_after_restart(cli_env, tmp_path, receiver):
    db = str(tmp_path / "crash.sqlite3")
    receiver.hold()  # the first attempt is still waiting for an answer when the server dies
    server = Server(cli_env, "--port", "0", "--db", db, "--fast-retries", "--quiet")
    try:
        wire = Wire(server.base_url, server.community_key, server.sponsor_key)
        order_id = wire.create_ok(user_notify_url=receiver.url)
        assert run_cli(cli_env, "pay", order_id, "--url", server.base_url).returncode == 0
        receiver.wait_for_arrivals(1)
        assert receiver.calls == []  # the receiver is holding the attempt
    finally:
        server.kill()
    receiver.release()
    with Sandbox(db=db, port=0, fast_retries=True) as sb:
        (delivery,) = sb.wait_for_deliveries(order_id, timeout=30)
    # the attempt cut short by the crash left no record; the restart sent it again
    assert delivery["state"] == "delivered"
    assert [a["http_status"] for a in delivery["attempts"]] == [200]


# ---------------------------------------------------------------------------
# faults


def test_faults_set_show_and_clear_on_a_running_stand_in(cli_env, sandbox):
    url = ["--url", sandbox.base_url]
    key = sandbox.community_key

    result = run_cli(cli_env, "faults", "set", "--api-error", "--api-delay", "0.5", "--duplicate-callbacks", *url)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"demo {key}: client API answers HTTP 500; client API answers after 0.5 s; each callback sent twice (own setting)"
    ]
    assert sandbox.faults() == Faults(api_error=True, api_delay=0.5, duplicate_callbacks=True)

    # set changes only the faults named; --no-... switches one off
    assert run_cli(cli_env, "faults", "set", "--no-api-error", "--late-callbacks", "--late-hold", "5", *url).returncode == 0
    assert sandbox.faults() == Faults(api_delay=0.5, duplicate_callbacks=True, late_callbacks=True, late_hold=5)

    shown = json.loads(run_cli(cli_env, "faults", "--json", *url).stdout)
    assert (shown["community_key"], shown["own"]) == (key, True)
    assert shown["faults"] == Faults(api_delay=0.5, duplicate_callbacks=True, late_callbacks=True, late_hold=5).to_dict()

    # another community's faults leave the demo community's alone
    other_key, _ = sandbox.add_community("shop two")
    result = run_cli(cli_env, "faults", "set", "--bad-signature", "--community", other_key, *url)
    assert result.stdout.strip() == f"shop two {other_key}: first attempt of each callback badly signed (own setting)"
    assert sandbox.faults(other_key) == Faults(bad_signature=True)

    result = run_cli(cli_env, "faults", "clear", *url)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"demo {key}: no faults (the run's setting)"
    assert sandbox.faults() == Faults() and sandbox.faults(other_key) == Faults(bad_signature=True)


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["set"], 2, "'faults set' needs at least one fault"),
        (["show", "--api-error"], 2, "'faults show' takes no fault options"),
        (["set", "--api-delay", "700"], 2, "--api-delay: must be 0 to 600 seconds"),
        (["set", "--api-delay", "-1"], 2, "--api-delay: must be 0 to 600 seconds"),
        (["show", "--community", "ck_nobody"], 1, "unknown community_key 'ck_nobody' (HTTP 404)"),
    ],
)
def test_faults_refusals(cli_env, sandbox, args, code, message):
    result = run_cli(cli_env, "faults", *args, "--url", sandbox.base_url)
    assert (result.returncode, result.stdout) == (code, "")
    assert message in result.stderr
    assert sandbox.faults() == Faults()


def test_faults_set_on_a_database_with_no_stand_in_apply_at_its_next_start(cli_env, tmp_path):
    db = str(tmp_path / "offline.sqlite3")
    Sandbox(db=db).start().stop()
    result = run_cli(cli_env, "faults", "set", "--bad-signature", "--db", db)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].endswith(": first attempt of each callback badly signed (own setting)")
    with Sandbox(db=db, port=0) as sb:
        assert sb.faults() == Faults(bad_signature=True)


# ---------------------------------------------------------------------------
# --url that reaches no stand-in


@pytest.mark.parametrize(
    "args",
    [["orders"], ["orders", "--json"], ["deliveries", "ord_x"], ["keys"], ["pay", "ord_x"], ["faults", "set", "--api-error"]],
    ids=lambda a: " ".join(a),
)
def test_nothing_answering_at_url_is_one_line(cli_env, args):
    url = f"http://127.0.0.1:{free_port()}"
    result = run_cli(cli_env, *args, "--url", url)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [
        f"zentov-sandbox: nothing answers at {url} (Connection refused); start a stand-in with 'zentov-sandbox serve'"
        " (or 'python -m zentov_pay_sandbox serve'), or pass the --url it prints"
    ]


def test_a_url_that_is_not_a_stand_in(cli_env):
    # an ordinary web server: it answers, but not with the stand-in's JSON
    with Receiver(by_path={"/_sandbox/orders": 404}) as other:
        url = other.base_url
        result = run_cli(cli_env, "orders", "--url", url)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr.splitlines() == [
            f"zentov-sandbox: {url} answered HTTP 404, but not as a Zentov Pay stand-in does; check --url"
        ]
        assert [(c["method"], c["path"].split("?")[0]) for c in other.calls] == [("GET", "/_sandbox/orders")]
    result = run_cli(cli_env, "orders", "--url", "127.0.0.1:8765")
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "zentov-sandbox: --url must be an http:// URL such as http://127.0.0.1:8765, got '127.0.0.1:8765'"
    ]


# ---------------------------------------------------------------------------
# a reader that goes away


@pytest.mark.parametrize("read_first", [False, True], ids=["closed-before-reading", "closed-after-one-line"])
def test_a_closed_pipe_ends_the_listing_quietly(cli_env, sandbox, wire, read_first):
    for _ in range(250):  # well over what a pipe buffers, so that the writer meets the closed end
        sandbox.service.create_payment(dict(wire.create_fields()))
    proc = subprocess.Popen(
        [sys.executable, "-m", "zentov_pay_sandbox", "orders", "--json", "--url", sandbox.base_url],
        env=cli_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    if read_first:
        assert proc.stdout.readline() == b"[\n"
    proc.stdout.close()  # as `| head -1` does once it has its line
    stderr = proc.stderr.read()
    assert proc.wait(timeout=30) == 128 + signal.SIGPIPE
    assert stderr == b""


# ---------------------------------------------------------------------------
# where the database lives


@pytest.mark.parametrize(
    "xdg, under",
    [("xdg", "xdg"), ("relative/ignored", "home/.local/share"), ("", "home/.local/share")],
    ids=["XDG_DATA_HOME", "relative-XDG_DATA_HOME", "no-XDG_DATA_HOME"],
)
def test_the_default_database_is_in_the_users_data_folder(cli_env, tmp_path, xdg, under):
    work = tmp_path / "work"
    work.mkdir()
    env = {**cli_env, "HOME": str(tmp_path / "home"), "XDG_DATA_HOME": str(tmp_path / xdg) if xdg == "xdg" else xdg}
    result = subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", "keys", "--json"], env=env, cwd=work, capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / under / "zentov-pay-sandbox" / "sandbox.sqlite3").is_file()
    assert list(work.iterdir()) == []


def test_serve_tells_where_the_default_database_is_and_the_tools_find_it(cli_env, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    env = {**cli_env, "XDG_DATA_HOME": str(tmp_path / "data")}
    db = tmp_path / "data" / "zentov-pay-sandbox" / "sandbox.sqlite3"
    server = Server(env, "--port", "0", "--quiet", cwd=work)
    try:
        assert f"database: {db}" in server.lines
        wire = Wire(server.base_url, server.community_key, server.sponsor_key)
        order_id = wire.create_ok()
        result = subprocess.run(
            [sys.executable, "-m", "zentov_pay_sandbox", "pay", order_id], env=env, cwd=work, capture_output=True, text=True, timeout=30
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [f"{order_id}: paid", "  amount 10.5 CNY (split)"]  # through the server
    finally:
        assert server.stop()[0] == 0
    assert db.is_file() and list(work.iterdir()) == []


def test_a_database_left_in_the_current_folder_is_pointed_out(cli_env, tmp_path):
    (tmp_path / "zentov_sandbox.sqlite3").write_bytes(b"")
    env = {**cli_env, "XDG_DATA_HOME": str(tmp_path / "data")}
    with Receiver() as taken:  # serve stops right after the note, at the taken port
        result = subprocess.run(
            [sys.executable, "-m", "zentov_pay_sandbox", "--port", str(taken.port)],
            env=env, cwd=tmp_path, capture_output=True, text=True, timeout=30,
        )
    assert result.stderr.splitlines()[0] == (
        "zentov-sandbox: note: ./zentov_sandbox.sqlite3 is no longer the default database;"
        " pass --db zentov_sandbox.sqlite3 to go on using it"
    )


# ---------------------------------------------------------------------------
# what the deliveries listing shows


def test_deliveries_show_the_callback_each_answer_and_the_fault(cli_env, manual):
    with Receiver(statuses=[400]) as receiver:
        receiver.answer = "invalid signature\n\x1b[2J 签名".encode("utf-8")  # a line break and a terminal escape
        manual.set_faults(bad_signature=True)
        order_id = Wire.of(manual).create_ok(user_notify_url=receiver.url)
        manual.pay(order_id)
        play_out(manual, order_id)
        first, second = receiver.calls
    result = run_cli(cli_env, "deliveries", order_id, "--url", manual.base_url)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [
        f"#1 {order_id} paid -> {receiver.url}: delivered [fault: bad-signature]",
        f"    body: {first['body'].decode('utf-8')}",
        f"    X-Zentov-Signature: {sign(first['body'], manual.sponsor_key)}",
    ]
    assert second["headers"]["X-Zentov-Signature"] == sign(first["body"], manual.sponsor_key)
    assert re.fullmatch(r"    attempt 1 at [\d-]+ [\d:]+: HTTP 400 \(\d+ ms\) \[sent with a wrong signature\]", lines[3])
    assert lines[4] == "      answer: invalid signature\\n\\x1b[2J 签名"
    assert re.fullmatch(r"    attempt 2 at [\d-]+ [\d:]+: HTTP 200 \(\d+ ms\)", lines[5])
    assert lines[6:] == ["      answer: invalid signature\\n\\x1b[2J 签名"]


# ---------------------------------------------------------------------------
# a database or folder that cannot serve, and mistyped commands: one line that names the real cause


def _folder(tmp_path):
    (tmp_path / "folder.sqlite3").mkdir()
    return tmp_path / "folder.sqlite3"


def _not_sqlite(tmp_path):
    path = tmp_path / "notes.sqlite3"
    path.write_bytes(b"these are notes, not a database\n" * 100)
    return path


def _other_program(tmp_path):
    path = tmp_path / "other.sqlite3"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)")
    return path


BAD_DATABASES = [
    ("cannot be created", lambda tmp_path: "/proc/nope/x.sqlite3", "cannot use /proc/nope/x.sqlite3 as the sandbox's database: "),
    ("a folder", _folder, "as the sandbox's database: it is a folder"),
    ("not SQLite", _not_sqlite, "as the sandbox's database: it is not an SQLite database"),
    ("another program's", _other_program, "is an SQLite database of another program (tables customers); pass another --db"),
]


@pytest.mark.parametrize("command", [["serve", "--port", "0"], ["keys"], ["orders"]], ids=["serve", "keys", "orders"])
@pytest.mark.parametrize("make, message", [b[1:] for b in BAD_DATABASES], ids=[b[0] for b in BAD_DATABASES])
def test_a_database_that_cannot_serve_is_named_as_the_cause(cli_env, tmp_path, command, make, message):
    db = str(make(tmp_path))
    if command == ["orders"] and db.startswith("/proc"):
        pytest.skip("orders on a missing file says there is no database (tested above)")
    result = run_cli(cli_env, *command, "--db", db, "--quiet" if command[0] == "serve" else "--json")
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("zentov-sandbox: ") and message in line, line


def test_a_locked_database_is_named_as_the_cause(cli_env, tmp_path):
    db = tmp_path / "sandbox.sqlite3"
    Store(db).close()
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        result = run_cli(cli_env, "keys", "--db", str(db))
    finally:
        holder.close()
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [
        f"zentov-sandbox: cannot use {db} as the sandbox's database: database is locked"
    ]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["keys", "--write-auth-key", "/proc/nope"], 1, "zentov-sandbox: cannot write /proc/nope/auth_key.py: "),
        (["serve", "--port", "0", "--quiet", "--write-auth-key", "/proc/nope"], 1,
         "zentov-sandbox: cannot write /proc/nope/auth_key.py: "),
        (["refnd", "ord_x"], 2, "zentov-sandbox: unknown command 'refnd'; did you mean 'refund'?"),
        (["delivries"], 2, "zentov-sandbox: unknown command 'delivries'; did you mean 'deliveries'?"),
        (["launch"], 2, "zentov-sandbox: unknown command 'launch'; the commands are serve, demo, keys,"),
    ],
    ids=["keys --write-auth-key", "serve --write-auth-key", "refnd", "delivries", "no close command"],
)
def test_mistakes_in_the_invocation_get_one_line(cli_env, tmp_path, args, code, message):
    result = run_cli(cli_env, *args, "--db", str(tmp_path / "sandbox.sqlite3")) if args[0] in ("keys", "serve") else run_cli(
        cli_env, *args
    )
    assert result.returncode == code, result.stderr
    lines = [line for line in result.stderr.splitlines()]
    assert len(lines) == 1 and lines[0].startswith(message), result.stderr
