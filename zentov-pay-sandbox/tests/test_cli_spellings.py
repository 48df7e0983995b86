"""The command line's global options (--db, --url, --json) before or after the command."""

import json

import pytest
from sandbox_wire import Wire

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.__main__ import _parser, command_line, main

DB = "/tmp/shop.sqlite3"
URL = "http://127.0.0.1:8765"


@pytest.mark.parametrize(
    "spelling,canonical",
    [
        (["--db", DB, "orders"], ["orders", "--db", DB]),
        ([f"--db={DB}", "orders"], ["orders", "--db", DB]),
        (["--json", "--db", DB, "orders"], ["orders", "--db", DB, "--json"]),
        (["--db", DB, "orders", "--json"], ["orders", "--db", DB, "--json"]),
        (["--js", "orders", "--db", DB], ["orders", "--db", DB, "--json"]),  # a prefix, as argparse takes it
        (["--url", URL, "--json", "deliveries", "ord_1"], ["deliveries", "ord_1", "--url", URL, "--json"]),
        (["--db", DB, "fail", "ord_1", "--reason", "declined"], ["fail", "ord_1", "--db", DB, "--reason", "declined"]),
        (["--db", DB, "faults", "set", "--api-error"], ["faults", "set", "--api-error", "--db", DB]),
        (["--db", DB, "keys", "--write-auth-key", "app"], ["keys", "--db", DB, "--write-auth-key", "app"]),
        (["--db", DB, "serve", "--port", "0"], ["serve", "--port", "0", "--db", DB]),
        (["--db", DB, "--port", "0"], ["serve", "--db", DB, "--port", "0"]),  # no command: serve
        (["--db", "orders"], ["serve", "--db", "orders"]),  # a database file named like a command
        ([], ["serve"]),
    ],
)
def test_global_options_go_before_or_after_the_command(spelling, canonical):
    assert vars(_parser().parse_args(command_line(spelling))) == vars(_parser().parse_args(canonical))


@pytest.mark.parametrize(
    "spelling,message",
    [
        (["--db", DB, "ordres"], "zentov-sandbox: unknown command 'ordres'; did you mean 'orders'?"),
        (["--port", "0", "orders"], "unrecognized arguments: orders"),  # only global options go before the command
        (["--url", URL, "demo"], "unrecognized arguments: --url"),  # demo has no --url
        (["--db"], "argument --db: expected one argument"),
    ],
)
def test_refused_spellings(capsys, spelling, message):
    try:
        code = main(spelling)
    except SystemExit as exc:  # argparse's own refusals
        code = exc.code
    assert code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(
    "spelling",
    [
        ["--db", "{db}", "orders", "--json"],
        ["--db", "{db}", "--json", "orders"],
        ["--json", "orders", "--db={db}"],
    ],
)
def test_a_tool_runs_with_its_options_anywhere(tmp_path, capsys, spelling):
    db = tmp_path / "sandbox.sqlite3"
    with Sandbox(db=db, port=0) as sb:
        order_id = Wire.of(sb).create_ok()
    assert main([word.format(db=db) for word in spelling]) == 0
    assert [o["order_id"] for o in json.loads(capsys.readouterr().out)] == [order_id]
