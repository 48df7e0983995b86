"""Every reply rule, observed through both operations with exact messages."""

import pytest

from scripted_service import Reply


def create(client):
    return client.create_payment(1, "CNY", "r", "n")


def query(client):
    return client.query_order("A1")


OPERATIONS = [pytest.param(create, id="create_payment"), pytest.param(query, id="query_order")]

FAILURES = [
    (201, '{"data": {"order_id": "A1"}}', 'HTTP 201: {"data": {"order_id": "A1"}}'),
    (204, "", "HTTP 204: "),
    (400, '{"detail": "bad nonce"}', 'HTTP 400: {"detail": "bad nonce"}'),
    (404, "<html>\nnot found\n</html>", "HTTP 404: <html>\nnot found\n</html>"),
    (500, "oops", "HTTP 500: oops"),
    (302, "", "HTTP 302: "),
    (200, '{"detail": "order is closed"}', "order is closed"),
    (200, '{"detail": "boom", "data": {"order_id": "A1"}}', "boom"),
    (200, '{"detail": ""}', ""),
    (200, "{}", "Missing 'data' in response: {}"),
    (200, "[]", "Missing 'data' in response: []"),
    (200, '"data"', "Missing 'data' in response: \"data\""),
    (200, '{"Data": {}}', "Missing 'data' in response: {\"Data\": {}}"),
    (200, '{"detail": 5}', 'Missing \'data\' in response: {"detail": 5}'),
    (200, '\ufeff{"data": {}}', "Invalid JSON: parse error at line 1, column 1: syntax error while parsing value"
     ' - invalid character BOM (U+FEFF) | body: \ufeff{"data": {}}'),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("status, body, message", FAILURES)
def test_failures(service, client, operation, status, body, message):
    service.answer(status, body)
    with pytest.raises(RuntimeError) as e:
        operation(client)
    assert type(e.value) is RuntimeError
    assert str(e.value) == message
    assert e.value.args == (message,)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "body, description",
    [
        ("", "parse error at line 1, column 1: "),
        ('{"data": {}} x', "parse error at line 1, column 14: "),
        ('{"data": {}}\n\n  ,', "parse error at line 3, column 3: "),
        ("{'data': {}}", "parse error at line 1, column 2: "),
        ('{"data": {}}\x00', "parse error at line 1, column 13: "),
    ],
)
def test_invalid_json(service, client, operation, body, description):
    service.answer(200, body)
    with pytest.raises(RuntimeError) as e:
        operation(client)
    message = str(e.value)
    assert message.startswith("Invalid JSON: " + description)
    assert message.endswith(" | body: " + body)
    assert "\n" not in message[: -len(body) or None]
    assert "json.exception" not in message


def test_nesting_beyond_the_limit_is_invalid_json(service, client):
    body = '{"data": ' + "[" * 100_000 + "]" * 100_000 + "}"
    service.answer(200, body)
    with pytest.raises(RuntimeError) as e:
        query(client)
    assert str(e.value).startswith("Invalid JSON: parse error at line 1, column 521: nesting deeper than 512 levels")


@pytest.mark.parametrize(
    "body",
    [
        '{"detail": null, "data": {"order_id": "A1"}}',
        '{"data": {"order_id": "X"}, "data": {"order_id": "A1"}}',
        '{"data": {"order_id": "A1"}, "detail": [], "extra": {"detail": "nested"}}',
        ' \t\r\n{"data": {"order_id": "A1"}}\n',
    ],
)
def test_accepted(service, client, body):
    service.answer(200, body)
    assert query(client).order_id == "A1"
    assert create(client).order_id == "A1"


def test_detail_checked_before_data_even_when_data_comes_first(service, client):
    service.answer(200, '{"data": {"order_id": "A1"}, "detail": "late detail"}')
    with pytest.raises(RuntimeError, match="^late detail$"):
        query(client)


def test_headers_do_not_matter(service, client):
    service.reply = Reply(200, b'{"data": {"order_id": "A1"}}', {"Content-Type": "text/plain; charset=latin-1"})
    assert query(client).order_id == "A1"
