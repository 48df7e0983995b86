"""The module's JSON acceptance, seen through verify_callback with a correct
signature (a dict, or "Invalid JSON body: ..."), against Python's json.loads
on generated JSON-ish texts. Where the two differ by design, the difference
is modelled and listed in DIFFERENCES."""

from __future__ import annotations

import json
import math

import pytest
from hypothesis import assume, given, settings, strategies as st

import zentov_pay
from scripted_service import COMMUNITY_KEY, SPONSOR_KEY
from signature import sign

CLIENT = zentov_pay.Client(COMMUNITY_KEY, SPONSOR_KEY)
MAX_DEPTH = 512


def module_accepts(text: str) -> bool:
    try:
        result = CLIENT.verify_callback(text, sign(text))
    except RuntimeError as e:
        assert str(e).startswith("Invalid JSON body: parse error at line "), str(e)
        return False
    assert type(result) is dict
    return True


def acceptable(value: object) -> bool:
    """No lone surrogate, no number beyond a double, nesting within MAX_DEPTH."""
    stack = [(value, 0)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (list, dict)):
            if depth + 1 > MAX_DEPTH:
                return False
            children = list(item.values()) + list(item.keys()) if isinstance(item, dict) else item
            stack.extend((child, depth + 1) for child in children)
        elif isinstance(item, str):
            if any(0xD800 <= ord(ch) <= 0xDFFF for ch in item):
                return False
        elif isinstance(item, float) and not math.isfinite(item):
            return False
        elif isinstance(item, int):
            try:
                float(item)  # the module reads integers beyond 64 bits as doubles
            except OverflowError:
                return False
    return True


def expected(text: str) -> bool:
    """json.loads' verdict, adjusted by the differences listed below."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return False
    return acceptable(value)


# Every difference found between the two, and why each is justified.
# (text, module accepts, json.loads accepts)
DIFFERENCES = [
    # RFC 8259 8.2: strings with unpaired surrogate escapes are "unpredictable"; the
    # module refuses them (they have no UTF-8 form), json.loads keeps lone surrogates.
    pytest.param('{"status": "\\ud800"}', False, True, id="lone-high-surrogate"),
    pytest.param('{"status": "\\udc00\\ud800"}', False, True, id="reversed-pair"),
    pytest.param('{"status": "\\ud83d\\ude00"}', True, True, id="proper-pair"),
    # RFC 8259 6: implementations may limit the range of numbers; beyond a double
    # the module refuses ("number overflow"), json.loads gives inf or a big int.
    pytest.param('{"amount": 1e400}', False, True, id="float-overflow"),
    pytest.param("1" + "0" * 400, False, True, id="401-digit-integer"),
    pytest.param('{"amount": 1e-400}', True, True, id="underflow-is-zero"),
    # Documented depth limit: 512 levels; json.loads goes to the recursion limit.
    pytest.param("[" * MAX_DEPTH + "]" * MAX_DEPTH, True, True, id="depth-512"),
    pytest.param("[" * (MAX_DEPTH + 1) + "]" * (MAX_DEPTH + 1), False, True, id="depth-513"),
    # Not JSON for either: json.loads' own extensions and near-misses. A byte
    # order mark is no blank: RFC 8259 8.1 lets a parser ignore one, and
    # neither does.
    pytest.param("\ufeff{}", False, False, id="leading-bom"),
    pytest.param(" \ufeff{}", False, False, id="bom-after-blank"),
    pytest.param("NaN", False, True, id="nan-literal"),
    pytest.param("[-Infinity]", False, True, id="infinity-literal"),
    pytest.param('{"a":1}\x00', False, False, id="nul-after-value"),
    pytest.param('"\\u0000"', True, True, id="escaped-nul"),
    pytest.param("\x0c[]", False, False, id="form-feed-is-no-blank"),
    pytest.param("[]\u00a0", False, False, id="nbsp-is-no-blank"),
    pytest.param('"\x7f"', True, True, id="delete-char-in-string"),
    pytest.param('"\x1f"', False, False, id="control-char-in-string"),
]


@pytest.mark.parametrize("text, module, python", DIFFERENCES)
def test_listed_differences(text, module, python):
    try:
        json.loads(text)
        python_accepts = True
    except (ValueError, RecursionError):
        python_accepts = False
    assert python_accepts == python
    assert module_accepts(text) == module
    assert expected(text) == module


# Pieces of JSON and near-JSON: no NaN/Infinity literals and no exponent
# long enough to overflow a double on its own.
TOKENS = [
    "{", "}", "[", "]", ":", ",", '"', '"a"', '"status"', '"amount"', "0", "1", "-", ".", "5", "e", "E", "+",
    "true", "false", "null", "tru", "nul", " ", "\n", "\t", "\r", "\\", '\\"', "\\u00e9", "\\ud83d", "\\ude00",
    "\\udc00", "\\u12", "\\n", "\\/", "\\x", "\\u0000", "é", "😀", "\x01", "\x7f", "\x1f", "\ufeff", "\u2028",
    "\x0b", "\x0c", "\xa0", "00", "-0", "1e5", "1.5e-3", "99999999999999999999999", "\x00",
]

token_soup = st.lists(st.sampled_from(TOKENS), max_size=20).map("".join)

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=5), children, max_size=4),
    max_leaves=20,
)


@st.composite
def mutated_documents(draw) -> str:
    text = json.dumps(
        draw(json_values),
        ensure_ascii=draw(st.booleans()),
        indent=draw(st.sampled_from([None, 0, 2])),
        separators=draw(st.sampled_from([None, (",", ":"), (" , ", " : ")])),
    )
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(0, len(text)))
        token = draw(st.sampled_from(TOKENS))
        text = draw(st.sampled_from([text[:at] + token + text[at:], text[:at] + text[at + 1:],
                                     text[:at] + token + text[at + 1:]]))
    return text


@settings(max_examples=1500, deadline=None)
@given(st.one_of(token_soup, mutated_documents()))
def test_accepts_what_python_json_accepts(text):
    try:
        text.encode()
    except UnicodeEncodeError:
        assume(False)  # a str with a lone surrogate cannot be passed at all
    assert module_accepts(text) == expected(text)
