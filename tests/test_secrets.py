"""The sponsor key never shows: not in any result, repr, exception message,
exception argument, chained exception, warning, or order-status request,
whatever path a call takes."""

from __future__ import annotations

import copy
import gc
import os
import pickle
import subprocess
import sys
import urllib.parse
import warnings
from collections.abc import Callable, Iterator

import pytest

import zentov_pay
from signature import sign
from test_clock import LIBFAKETIME
from test_leaks import CHEAP, NETWORK, use_result

MARKER = "SK-MARKER-7f3a"


def texts(obj: object, depth: int = 0) -> list[str]:
    """Everything a log line could show of a result or an exception."""
    out = [repr(obj), str(obj)]
    if isinstance(obj, BaseException):
        out += [repr(a) for a in obj.args] + [str(n) for n in getattr(obj, "__notes__", [])]
        for attr in ("reason", "object", "partial"):
            if hasattr(obj, attr):
                out.append(repr(getattr(obj, attr)))
        if depth < 5:
            for chained in (obj.__cause__, obj.__context__):
                if chained is not None:
                    out += texts(chained, depth + 1)
    elif isinstance(obj, dict):
        out += [repr(v) for v in obj.values()]
    elif obj is not None and not isinstance(obj, (str, int, float)):
        out += [repr(getattr(obj, name)) for name in dir(obj) if not name.startswith("_")]
    return out


def outcome(call: Callable[[], object]) -> object:
    try:
        return call()
    except BaseException as e:  # noqa: BLE001 - every outcome is inspected
        return e


def assert_clean(obj: object) -> None:
    leaked = [t for t in texts(obj) if MARKER in t]
    assert not leaked, leaked[0][:200]


@pytest.fixture(autouse=True)
def no_marker_in_warnings() -> Iterator[None]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    assert not [w for w in caught if MARKER in str(w.message)]


@pytest.fixture
def client() -> zentov_pay.Client:
    return zentov_pay.Client("ck", MARKER)


def test_the_client_itself(client):
    assert_clean(client)
    for attempt in (lambda: pickle.dumps(client), lambda: copy.copy(client), lambda: copy.deepcopy(client),
                    lambda: client.__reduce_ex__(2), lambda: vars(client), lambda: client.sponsor_key,
                    lambda: gc.get_referents(client), lambda: client.__getstate__()):
        assert_clean(outcome(attempt))


@pytest.mark.parametrize("fn, error, message", [pytest.param(*c[1:], id=c[0]) for c in CHEAP])
def test_argument_errors(client, fn, error, message):
    assert_clean(outcome(lambda: fn(client)))


@pytest.mark.parametrize("operation, status, body, error, message", [pytest.param(*c[1:], id=c[0]) for c in NETWORK])
def test_replies(service, client, operation, status, body, error, message):
    service.answer(status, body)
    result = outcome(lambda: operation(client))
    assert_clean(result)
    if not isinstance(result, BaseException):
        use_result(result)
    if service.last.method == "GET":  # the signed query carries no key of its own
        assert MARKER not in urllib.parse.unquote(service.last.path)
        assert MARKER not in repr(service.last.headers)


@pytest.mark.parametrize("operation", [c[1] for c in NETWORK[:2]], ids=["create", "query"])
def test_refused_connection(client, closed_port_url, operation):
    assert_clean(outcome(lambda: operation(client)))


GOOD = '{"status":"paid","order_id":"A1","amount":"1"}'


@pytest.mark.parametrize(
    "body, signature",
    [
        (GOOD, sign(GOOD, MARKER)),
        (GOOD, sign(GOOD, MARKER).upper()),
        (GOOD, sign(GOOD, MARKER)[:-1]),
        (GOOD, sign(GOOD + " ", MARKER)),
        ("{x", sign("{x", MARKER)),
        ('{"status": "' + MARKER[:6], sign('{"status": "' + MARKER[:6], MARKER)),
    ],
    ids=["ok", "upper-case", "short", "other-body", "bad-json", "cut-string"],
)
def test_callbacks(client, body, signature):
    result = outcome(lambda: client.verify_callback(body, signature))
    assert_clean(result)
    if isinstance(result, BaseException):
        # Neither the key nor the right signature (a forging oracle) shows.
        assert all(sign(body, MARKER) not in t for t in texts(result))


@pytest.mark.parametrize("content", [
    f'SPONSOR_KEY = "{MARKER}"\n',
    f'COMMUNITY_KEY = "c"\n# SPONSOR_KEY is {MARKER}\n',
    f'SPONSOR_KEY = "{MARKER}\xff"\nCOMMUNITY_KEY = "c"\n'.encode("latin-1"),
    f'COMMUNITY_KEY = "c"\nSPONSOR_KEY = "{MARKER}"\n',
], ids=["no-community", "no-sponsor", "invalid-utf8", "ok"])
def test_credential_files(key_dir, content):
    path = key_dir / "auth_key.py"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    result = outcome(zentov_pay.Client)
    assert_clean(result)
    if isinstance(result, zentov_pay.Client):
        assert_clean(outcome(lambda: result.verify_callback("{x", sign("{x", MARKER))))


def test_sponsor_key_with_a_lone_surrogate(client):
    # Such a key cannot be encoded: the interpreter's UnicodeEncodeError
    # carries the whole argument in .object (and so in its repr), by
    # Python's design; the message itself must not.
    e = outcome(lambda: zentov_pay.Client("ck", MARKER + "\ud800"))
    assert type(e) is UnicodeEncodeError
    assert MARKER not in str(e)




@pytest.mark.skipif(LIBFAKETIME is None or "LD_PRELOAD" in os.environ,
                    reason="needs libfaketime, and LD_PRELOAD free for it")
def test_panic_before_1970(service):
    script = (f"import zentov_pay\nc = zentov_pay.Client('ck', {MARKER!r})\n"
              "for call in (lambda: c.create_payment(1, 'CNY', 'r', 'n'), lambda: c.query_order('A1')):\n"
              "    try:\n        call()\n    except BaseException as e:\n        print(type(e).__name__, repr(e), e.args)\n")
    env = dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME="1969-12-31 23:59:00", FAKETIME_DONT_FAKE_MONOTONIC="1")
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert [line.split()[0] for line in proc.stdout.splitlines()] == ["PanicException"] * 2
    assert MARKER not in proc.stdout + proc.stderr
