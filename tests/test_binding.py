"""How calls bind their arguments: arity and keyword errors, conversions and
their exact TypeError texts, which exceptions pass through untouched, and
which unusual values are accepted."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import urllib.error
from collections.abc import Callable
from typing import Any

import pytest

from signature import sign
from zentov_pay import Client

SURROGATE_ERROR = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"


class Outer:
    class Inner:
        pass


class FloatRaises:
    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __float__(self) -> float:
        raise self.exc


class IndexOnly:
    def __index__(self) -> int:
        return 7


class Text(str):
    pass


@pytest.fixture
def c() -> Client:
    return Client("ck", "sk")


def target(c: Client, name: str) -> Callable[..., Any]:
    return Client if name == "Client" else getattr(c, name)


# (callable, args, kwargs, exception type, exact message)
REFUSED = [
    # Client()
    ("Client", ("a", "b", "c"), {}, TypeError, "Client.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    ("Client", (), {"foo": 1}, TypeError, "Client.__new__() got an unexpected keyword argument 'foo'"),
    ("Client", (1,), {}, TypeError, "argument 'community_key': 'int' object cannot be converted to 'PyString'"),
    ("Client", ("a",), {"community_key": "b"}, TypeError, "Client.__new__() got multiple values for argument 'community_key'"),
    ("Client", ("\ud800", "sk"), {}, UnicodeEncodeError, SURROGATE_ERROR),
    # query_order
    ("query_order", (), {}, TypeError, "Client.query_order() missing 1 required positional argument: 'order_id'"),
    ("query_order", ("a", "b"), {}, TypeError, "Client.query_order() takes 1 positional arguments but 2 were given"),
    ("query_order", ("a",), {"order_id": "a"}, TypeError, "Client.query_order() got multiple values for argument 'order_id'"),
    ("query_order", (), {"x": 1}, TypeError, "Client.query_order() got an unexpected keyword argument 'x'"),
    ("query_order", (b"x",), {}, TypeError, "argument 'order_id': 'bytes' object cannot be converted to 'PyString'"),
    ("query_order", (None,), {}, TypeError, "argument 'order_id': 'NoneType' object cannot be converted to 'PyString'"),
    ("query_order", (Outer.Inner(),), {}, TypeError, "argument 'order_id': 'Outer.Inner' object cannot be converted to 'PyString'"),
    ("query_order", ("\ud800",), {}, UnicodeEncodeError, SURROGATE_ERROR),
    # verify_callback
    ("verify_callback", (), {}, TypeError, "Client.verify_callback() missing 2 required positional arguments: 'body' and 'signature'"),
    ("verify_callback", ("b",), {}, TypeError, "Client.verify_callback() missing 1 required positional argument: 'signature'"),
    ("verify_callback", ("a", "b", "c"), {}, TypeError, "Client.verify_callback() takes 2 positional arguments but 3 were given"),
    ("verify_callback", ("\ud800", "sig"), {}, UnicodeEncodeError, SURROGATE_ERROR),
    # create_payment: binding
    ("create_payment", (1.0,), {}, TypeError, "Client.create_payment() missing 3 required positional arguments: 'currency', 'recipient_account', and 'notify_url'"),
    ("create_payment", ("x",), {}, TypeError, "Client.create_payment() missing 3 required positional arguments: 'currency', 'recipient_account', and 'notify_url'"),
    ("create_payment", (1, 2, 3, 4, 5, 6, 7), {}, TypeError, "Client.create_payment() takes from 4 to 6 positional arguments but 7 were given"),
    ("create_payment", (1.0, "CNY", "r", "n", 5, 6, 7, 8), {}, TypeError, "Client.create_payment() takes from 4 to 6 positional arguments but 8 were given"),
    # create_payment: conversion, in parameter order
    ("create_payment", ("x", "CNY", "r", "n"), {}, TypeError, "argument 'amount': must be real number, not str"),
    ("create_payment", (1.0, None, "r", "n"), {}, TypeError, "argument 'currency': 'NoneType' object cannot be converted to 'PyString'"),
    ("create_payment", (1.0, None, "r", None), {}, TypeError, "argument 'currency': 'NoneType' object cannot be converted to 'PyString'"),
    ("create_payment", (1.0, "CNY", "r", "n"), {"pay_mode": None}, TypeError, "argument 'pay_mode': 'NoneType' object cannot be converted to 'PyString'"),
    ("create_payment", (1.0, "CNY", "r", "n"), {"return_url": 5}, TypeError, "argument 'return_url': 'int' object cannot be converted to 'PyString'"),
    # create_payment: what the amount's __float__ raises
    ("create_payment", (FloatRaises(TypeError("bad")), "CNY", "r", "n"), {}, TypeError, "argument 'amount': bad"),
]


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "exc_type", "message"),
    REFUSED,
    ids=[f"{row[0]}-{i}" for i, row in enumerate(REFUSED)],
)
def test_refused_call(c: Client, name: str, args: tuple, kwargs: dict, exc_type: type, message: str) -> None:
    with pytest.raises(BaseException) as info:
        target(c, name)(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_non_type_error_from_float_passes_unchanged(c: Client) -> None:
    boom = ValueError("boom")
    with pytest.raises(ValueError) as info:
        c.create_payment(FloatRaises(boom), "CNY", "r", "n")
    assert info.value is boom


def test_rewrapped_type_error_keeps_its_cause(c: Client) -> None:
    cause = KeyError("k")

    class Hostile:
        def __float__(self) -> float:
            raise TypeError("bad") from cause

    with pytest.raises(TypeError) as info:
        c.create_payment(Hostile(), "CNY", "r", "n")
    assert str(info.value) == "argument 'amount': bad"
    assert info.value.__cause__ is cause


# Calls whose arguments bind and convert; they then fail only on the network.
ACCEPTED = [
    pytest.param("create_payment", (-1.0, "CNY", "r", "n"), {}, id="negative-amount"),
    pytest.param("create_payment", (IndexOnly(), "CNY", "r", "n"), {}, id="index-only-amount"),
    pytest.param("create_payment", (1, "CNY", "r", "n"), {"pay_mode": "direct", "return_url": None}, id="int-amount-keywords"),
    pytest.param("create_payment", (1.0, Text("CNY"), Text("r"), Text("n"), Text("split"), Text("u")), {}, id="str-subclasses"),
    pytest.param("query_order", (Text("x"),), {}, id="query-str-subclass"),
    pytest.param("query_order", (), {"order_id": "x"}, id="query-keyword"),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), ACCEPTED)
def test_accepted_call_reaches_the_network(
    c: Client, closed_port_url: str, name: str, args: tuple, kwargs: dict
) -> None:
    with pytest.raises(urllib.error.URLError) as info:
        target(c, name)(*args, **kwargs)
    assert isinstance(info.value.reason, ConnectionRefusedError)


def test_str_subclasses_reach_the_signature_check() -> None:
    c = Client(Text("ck"), Text("sk"))
    body = '{"status": "paid"}'
    assert c.verify_callback(Text(body), Text(sign(body, "sk"))) == {"status": "paid"}
    with pytest.raises(RuntimeError, match="^Invalid callback signature$"):
        c.verify_callback(Text(body), Text(sign(body, "ck")))


NONE_KEYS_SCRIPT = textwrap.dedent(
    """
    import hashlib, hmac, json, pathlib
    from zentov_pay import Client

    calls = {
        "Client()": lambda: Client(),
        "Client(None, None)": lambda: Client(None, None),
        "keywords None": lambda: Client(community_key=None, sponsor_key=None),
    }
    out = {}
    for label, make in calls.items():
        try:
            make()
        except RuntimeError as e:
            out[label] = [str(e)]
    pathlib.Path("auth_key.py").write_text('COMMUNITY_KEY = "file-ck"\\nSPONSOR_KEY = "file-sk"\\n')
    body = "{}"
    signature = hmac.new(b"file-sk", body.encode(), hashlib.sha256).hexdigest()
    for label, make in calls.items():
        out.setdefault(label, []).append(make().verify_callback(body, signature))
    print(json.dumps(out))
    """
)


def test_none_keys_behave_like_omitted_keys(tmp_path) -> None:
    env = dict(os.environ)
    env.pop("IS_LAN", None)
    env.pop("DJANGO_SETTINGS_MODULE", None)
    proc = subprocess.run(
        [sys.executable, "-c", NONE_KEYS_SCRIPT], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    missing = (
        f"Cannot read auth_key.py at {tmp_path}/auth_key.py: No such file or directory (os error 2). "
        "Please pass community_key and sponsor_key manually."
    )
    expected = [missing, {}]
    assert json.loads(proc.stdout) == {"Client()": expected, "Client(None, None)": expected, "keywords None": expected}
