"""A web page in the developer's browser can neither read the stand-in (Host check) nor change it (cross-site check, no framing); its secrets stay private.

Requests go out with http.client and explicit headers, as a browser would send
them after DNS rebinding or from another site's page.
"""

from __future__ import annotations

import json
import logging
import os
import sqlite3
import stat
import subprocess
import sys
import time
import urllib.parse
from http.client import HTTPConnection

import pytest
from sandbox_wire import Server, Wire, form, http

from zentov_pay_sandbox import Sandbox


def send(base_url: str, method: str, path: str, headers: dict, body: bytes | None = None):
    """One request with exactly these headers (Host included); (status, body)."""
    port = int(base_url.rsplit(":", 1)[1])
    connection = HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


# -- Host ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "host",
    ["evil.example:{port}", "localhost.evil.example:{port}", "127.0.0.1.nip.io:{port}", "127.0.0.1:1",
     "127.0.0.1", "shop.test:{port}", "", "[::2]:{port}"],
)
def test_a_foreign_host_cannot_read_the_keys(sandbox, host):
    status, body = send(sandbox.base_url, "GET", "/_sandbox/community", {"Host": host.format(port=sandbox.port)})
    assert status == 400
    assert sandbox.sponsor_key.encode() not in body
    assert "is not a name this sandbox answers to" in json.loads(body)["detail"]


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}", "[::1]:{port}"])
def test_loopback_names_are_answered(sandbox, host):
    status, body = send(sandbox.base_url, "GET", "/_sandbox/community", {"Host": host.format(port=sandbox.port)})
    assert status == 200 and json.loads(body)["data"]["sponsor_key"] == sandbox.sponsor_key


def test_further_names_are_answered_when_allowed(tmp_path):
    with Sandbox(db=tmp_path / "s.sqlite3", allowed_hosts=["shop.test", "other.test:8000", "::5"]) as sb:
        for host, status in [
            (f"shop.test:{sb.port}", 200),
            ("other.test:8000", 200),  # a name given with a port, as a proxy in front would send it
            (f"other.test:{sb.port}", 400),
            (f"[::5]:{sb.port}", 200),
            (f"evil.example:{sb.port}", 400),
        ]:
            assert send(sb.base_url, "GET", "/_sandbox/ping", {"Host": host})[0] == status, host


def test_the_command_line_allows_further_hosts(cli_env, tmp_path):
    server = Server(cli_env, "--port", "0", "--db", str(tmp_path / "s.sqlite3"), "--quiet", "--allow-host", "shop.test")
    try:
        port = server.base_url.rsplit(":", 1)[1]
        assert send(server.base_url, "GET", "/_sandbox/community", {"Host": f"shop.test:{port}"})[0] == 200
        assert send(server.base_url, "GET", "/_sandbox/community", {"Host": f"evil.example:{port}"})[0] == 400
    finally:
        assert server.stop()[0] == 0


# -- cross-site requests ------------------------------------------------------

CROSS_SITE = [
    {"Origin": "http://evil.example"},
    {"Origin": "null"},
    {"Origin": "http://localhost:1"},
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},
    {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"},
]
# (method, path, form body) of every route that changes something
CHANGES = [
    ("POST", "/_sandbox/orders/{order}/pay", None),
    ("POST", "/_sandbox/orders/{order}/cancel", None),
    ("POST", "/_sandbox/communities", {"name": "planted"}),
    ("POST", "/_sandbox/faults", None),
    ("DELETE", "/_sandbox/faults", None),
    ("POST", "/pay/{order}", {"action": "pay"}),
    ("POST", "/_sandbox/dashboard/orders/{order}", {"verb": "pay"}),
    ("POST", "/_sandbox/dashboard/faults", {"do": "save", "api_error": "on"}),
    ("POST", "/alipayment/sponsor/pay/", {"amount": "1"}),
]


@pytest.mark.parametrize("method, path, fields", CHANGES, ids=[f"{m} {p}" for m, p, _ in CHANGES])
def test_cross_site_requests_change_nothing(sandbox, wire, method, path, fields):
    order_id = wire.create_ok()
    sandbox.set_faults(duplicate_callbacks=True)
    before = (sandbox.orders(), sandbox.service.communities_faults())
    body = urllib.parse.urlencode(fields or {}).encode()
    for headers in CROSS_SITE:
        status, answer = send(
            sandbox.base_url, method, path.format(order=order_id),
            {"Host": f"127.0.0.1:{sandbox.port}", "Content-Type": "application/x-www-form-urlencoded", **headers},
            body,
        )
        assert status == 403, (headers, answer)
        assert b"cross-site form posts are refused" in answer.lower()
    assert (sandbox.orders(), sandbox.service.communities_faults()) == before


@pytest.mark.parametrize(
    "headers",
    [{}, {"Sec-Fetch-Site": "same-origin"}, {"Sec-Fetch-Site": "none"}, {"Origin": "{base}", "Sec-Fetch-Site": "same-origin"}],
    ids=["no browser headers (urllib, the module)", "same-origin", "typed in the address bar", "the payment page's own form"],
)
def test_same_origin_and_non_browser_requests_go_through(sandbox, wire, headers):
    order_id = wire.create_ok(return_url="http://127.0.0.1:9/back")
    headers = {k: v.format(base=sandbox.base_url) for k, v in headers.items()}
    status, _ = send(
        sandbox.base_url, "POST", f"/pay/{order_id}",
        {"Host": f"127.0.0.1:{sandbox.port}", "Content-Type": "application/x-www-form-urlencoded", **headers},
        b"action=pay",
    )
    assert status == 303 and sandbox.order(order_id)["state"] == "paid"


# -- nonces -------------------------------------------------------------------


def test_nonces_older_than_two_timestamp_windows_are_forgotten(sandbox, wire):
    fields = dict(wire.create_fields())
    assert wire.post_create(form(fields.items()))[0] == 200
    db = sqlite3.connect(sandbox.db)
    try:
        with db:
            db.execute("UPDATE nonces SET seen_at = seen_at - 590")  # still inside 2 x 300 s: a replay could pass
        wire.create_ok()
        fields["timestamp"] = str(int(time.time()))
        assert wire.post_create(form(fields.items()))[0] == 409  # still remembered
        with db:
            db.execute("UPDATE nonces SET seen_at = seen_at - 20")
        wire.create_ok()
        (left,) = db.execute("SELECT COUNT(*) FROM nonces WHERE nonce = ?", (fields["nonce"],)).fetchone()
        (total,) = db.execute("SELECT COUNT(*) FROM nonces").fetchone()
    finally:
        db.close()
    assert left == 0 and total == 2


# -- secrets on disk and in the log -------------------------------------------


def _mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def test_the_database_and_the_key_file_are_readable_by_their_owner_only(cli_env, tmp_path):
    old = os.umask(0o022)  # the usual umask, under which a plain file comes out 0644
    try:
        db = tmp_path / "data" / "sandbox.sqlite3"
        with Sandbox(db=db, port=0) as sb:
            Wire(sb.base_url, sb.community_key, sb.sponsor_key).create_ok()
            key_file = sb.write_auth_key(tmp_path / "keys")
            written = {p.name: _mode(p) for p in db.parent.iterdir()}
        assert written and all(mode == 0o600 for mode in written.values()), written
        assert _mode(key_file) == 0o600

        key_file.chmod(0o644)  # a key file from before is made private when written again
        result = subprocess.run(
            [sys.executable, "-m", "zentov_pay_sandbox", "keys", "--db", str(db), "--write-auth-key", str(tmp_path / "keys")],
            env=cli_env, capture_output=True, text=True, timeout=30,
        )
        assert result.returncode == 0, result.stderr
        assert _mode(key_file) == 0o600
    finally:
        os.umask(old)


def test_the_access_log_leaves_secrets_out(tmp_path, caplog):
    with Sandbox(db=tmp_path / "s.sqlite3", port=0, log_requests=True) as sb:
        wire = Wire(sb.base_url, sb.community_key, sb.sponsor_key)
        order_id = wire.create_ok()
        fields = dict(wire.query_fields(order_id))
        with caplog.at_level(logging.INFO, logger="zentov_pay_sandbox"):
            assert wire.query_raw(form(fields.items()))[0] == 200
            assert wire.query_raw(form([*fields.items(), ("sponsor_key", sb.sponsor_key)]))[0] in (200, 400, 409)
    lines = [r.getMessage() for r in caplog.records if "order-status" in r.getMessage()]
    assert len(lines) == 2
    for line in lines:
        assert fields["signature"] not in line and sb.sponsor_key not in line, line
        assert "signature=***" in line and f"order_id={order_id}" in line


# -- framing ------------------------------------------------------------------


def test_every_page_and_answer_forbids_framing(sandbox, wire):
    order_id = wire.create_ok()
    for path in ["/", f"/pay/{order_id}", "/_sandbox/dashboard", "/_sandbox/ping", "/no/such/page"]:
        _, headers, _ = http("GET", sandbox.base_url + path)
        assert headers["X-Frame-Options"] == "DENY", path
        assert headers["Content-Security-Policy"] == "frame-ancestors 'none'", path
