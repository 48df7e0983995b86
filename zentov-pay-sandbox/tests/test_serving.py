"""One stand-in serves a database; the tools never write under it and never reach it through a proxy."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
from decimal import Decimal

import pytest
from sandbox_wire import Receiver, Server, Wire

from zentov_pay_sandbox import Sandbox
from zentov_pay_sandbox.serving import DatabaseInUse


def run_cli(env, *args, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "zentov_pay_sandbox", *args], env=env, capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture
def proxied_env(cli_env):
    """The tools' environment with every proxy variable pointing at a recording receiver."""
    proxy = Receiver()
    address = proxy.url.rsplit("/", 1)[0]
    env = dict(cli_env)
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env[name] = address
    for name in ("no_proxy", "NO_PROXY"):
        env.pop(name, None)
    yield env, proxy
    proxy.close()


def test_a_second_stand_in_on_a_served_database_refuses_and_names_the_first(tmp_path, cli_env):
    db = tmp_path / "sandbox.sqlite3"
    with Sandbox(db=db, port=0) as first:
        with pytest.raises(DatabaseInUse) as refused:
            Sandbox(db=db, port=0).start()
        assert first.base_url in str(refused.value)
        result = run_cli(cli_env, "serve", "--db", str(db), "--port", "0", "--quiet")
        assert result.returncode == 1
        assert result.stderr.strip() == (
            f"zentov-sandbox: the database {db} is in use by the stand-in at {first.base_url};"
            " stop it first, or pass another --db (each stand-in needs a database of its own)"
        )
        Wire(first.base_url, first.community_key, first.sponsor_key).create_ok()  # the first serves on
    with Sandbox(db=db, port=0) as after:  # once it has stopped, the file is free
        assert len(after.orders()) == 1


def test_a_killed_stand_in_leaves_its_database_free(tmp_path, cli_env):
    db = str(tmp_path / "sandbox.sqlite3")
    Server(cli_env, "--port", "0", "--db", db, "--quiet").kill()
    with Sandbox(db=db, port=0) as sb:
        assert sb.base_url


def test_the_tools_go_straight_to_a_stand_in_whatever_proxy_is_set(tmp_path, proxied_env):
    env, proxy = proxied_env
    db = str(tmp_path / "sandbox.sqlite3")
    with Sandbox(db=db, port=0) as sb:
        order_id = Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok()
        by_url = run_cli(env, "orders", "--url", sb.base_url, "--json")
        by_db = run_cli(env, "faults", "--db", db, "set", "--api-error", "--json")
        assert by_url.returncode == 0, by_url.stderr
        assert [o["order_id"] for o in json.loads(by_url.stdout)] == [order_id]
        assert by_db.returncode == 0, by_db.stderr
        assert sb.faults().api_error  # the running stand-in changed, not a file under it
    assert proxy.calls == []


def test_the_tools_leave_a_served_database_alone_when_its_stand_in_does_not_answer(tmp_path, cli_env):
    db = str(tmp_path / "sandbox.sqlite3")
    server = Server(cli_env, "--port", "0", "--db", db, "--quiet")
    server.proc.send_signal(signal.SIGSTOP)  # alive, holding the database, answering nothing
    try:
        result = run_cli(cli_env, "faults", "--db", db, "set", "--api-error")
    finally:
        server.proc.send_signal(signal.SIGCONT)
    assert result.returncode == 1
    assert f"a stand-in serves {db} (at {server.base_url}, by its lock) but does not answer there" in result.stderr
    faults = run_cli(cli_env, "faults", "--db", db, "--json")
    assert json.loads(faults.stdout)["faults"]["api_error"] is False
    assert server.stop()[0] == 0


@pytest.mark.parametrize("rate", ["1e-999999999", "0.1234567", "1.0000001", "NaN", "-0.1", "Infinity"])
def test_royalty_rates_are_bounded_in_places_as_well_as_range(rate, cli_env):
    with pytest.raises(ValueError, match="with at most 6 decimal places"):
        Sandbox(royalty_rate=rate)
    result = run_cli(cli_env, "serve", "--royalty-rate", rate, "--db", ":memory:", "--port", "0")
    assert result.returncode == 2 and "--royalty-rate" in result.stderr


@pytest.mark.parametrize("rate, stored", [("0.100000", "0.1"), ("1", "1"), ("0E-999999", "0"), ("0.000001", "0.000001")])
def test_royalty_rates_are_recorded_in_their_shortest_form(rate, stored):
    assert str(Sandbox(royalty_rate=rate).settings.royalty_rate.__format__("f")) == stored
    assert Sandbox(royalty_rate=Decimal(rate)).settings.royalty_rate == Decimal(stored)
