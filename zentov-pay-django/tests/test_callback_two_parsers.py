"""The callback body is read by two parsers (the module's, Python's json for currency and notify_id): they agree."""

from __future__ import annotations

import json

import zentov_pay
from hypothesis import given, settings, strategies as st
from zentov_pay_sandbox.testing import sign_callback

CLIENT = zentov_pay.Client("ck_unit_tests", "sk_unit_tests")
NAMES = st.sampled_from(["status", "currency", "notify_id", "order_id", "other"])
VALUES = st.one_of(st.text(max_size=8), st.integers(), st.none(), st.lists(st.integers(), max_size=2))


@settings(max_examples=200, deadline=None)
@given(members=st.lists(st.tuples(NAMES, VALUES), max_size=8), depth=st.integers(0, 600))
def test_both_parsers_read_the_same_members_of_a_verified_body(members, depth):
    body = "{" + ",".join(f"{json.dumps(name)}:{json.dumps(value)}" for name, value in members)
    body += ("," if members else "") + '"deep":' + "[" * depth + "0" + "]" * depth + "}"
    try:
        fields = CLIENT.verify_callback(body, sign_callback(body, "sk_unit_tests"))
    except RuntimeError as exc:  # too deep for the module: refused, never read by json
        assert depth > 500 and str(exc).startswith("Invalid JSON body")
        return
    payload = json.loads(body)  # what callbacks._payload reads currency and notify_id from
    for name in ("status", "order_id"):
        if name in payload:
            assert fields[name] == (payload[name] if isinstance(payload[name], str) else "")
        else:
            assert name not in fields
