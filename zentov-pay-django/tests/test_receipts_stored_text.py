"""stored.text: any str becomes one that every database's text columns keep as given, within its limit."""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from zentov_pay_django.models import CallbackReceipt
from zentov_pay_django.stored import text

# Any code point, NUL and lone surrogates included, and runs of the characters that need an escape.
hostile = st.text(st.one_of(st.characters(codec=None, categories=None, exclude_categories=()),
                            st.sampled_from(["\x00", "\ud800", "\udbff", "\udc00", "\udfff", "\\"])), max_size=400)


@pytest.mark.django_db
@given(value=hostile, limit=st.integers(min_value=0, max_value=255))
@example(value="\ud83d\ude00", limit=1)  # a pair of surrogates is the one character they make
@example(value="ab\x00", limit=5)  # an escape that would not fit whole is left out, not cut
@example(value="x" * 254 + "\ud800", limit=255)
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_any_text_round_trips_through_a_text_and_a_char_column(value, limit):
    bounded, whole = text(value, limit), text(value)
    assert len(bounded) <= limit
    assert text(bounded, limit) == bounded and text(whole) == whole  # applying it again changes nothing
    assert whole.startswith(bounded)
    receipt = CallbackReceipt.objects.create(order_id=bounded, detail=whole, signature=whole)  # char(255), text
    stored = CallbackReceipt.objects.get(pk=receipt.pk)
    assert (stored.order_id, stored.detail, stored.signature) == (bounded, whole, whole)
    CallbackReceipt.objects.filter(pk=receipt.pk).delete()


@pytest.mark.parametrize(
    "value, limit, stored",
    [
        ("plain text, kept as given", None, "plain text, kept as given"),
        ("expired\x00x", None, "expired\\x00x"),
        ("a\ud800b\udfff", None, "a\\ud800b\\udfff"),
        ("\ud83d\ude00", None, "\U0001f600"),
        ("abc\x00", 6, "abc"),  # not "abc\\x0"
        ("abc\x00", 7, "abc\\x00"),
        ("ab\ud83d\ude00c", 3, "ab\U0001f600"),  # not half a pair
        ("ab\ud83d", 7, "ab"),
        ("x" * 10, 4, "xxxx"),
    ],
)
def test_the_escapes_and_the_cut(value, limit, stored):
    assert text(value, limit) == stored
