"""The reply rules seen through both operations: the core's envelope and
JSON readers own the rules and test them case by case; one or two replies
per rule here show each reaching the caller whole, as the exact message of a
plain RuntimeError or as a result."""

import pytest

from scripted_service import Reply


def create(client):
    return client.create_payment(1, "CNY", "r", "n")


def query(client):
    return client.query_order("A1")


OPERATIONS = [pytest.param(create, id="create_payment"), pytest.param(query, id="query_order")]

# (status, body, the message: whole, or its start when it ends with ": ")
FAILURES = [
    pytest.param(201, '{"data": {"order_id": "A1"}}', 'HTTP 201: {"data": {"order_id": "A1"}}', id="status-not-200"),
    pytest.param(404, "<html>\nnot found\n</html>", "HTTP 404: <html>\nnot found\n</html>", id="error-status"),
    pytest.param(200, '{"detail": "boom", "data": {"order_id": "A1"}}', "boom", id="detail"),
    pytest.param(200, '{"Data": {}}', "Missing 'data' in response: {\"Data\": {}}", id="no-data"),
    pytest.param(200, '{"data": {}} x', "Invalid JSON: parse error at line 1, column 14: ", id="invalid-json"),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("status, body, message", FAILURES)
def test_failures(service, client, operation, status, body, message):
    service.answer(status, body)
    with pytest.raises(RuntimeError) as e:
        operation(client)
    assert type(e.value) is RuntimeError
    assert e.value.args == (str(e.value),)
    if message.endswith(": "):
        assert str(e.value).startswith(message) and str(e.value).endswith(" | body: " + body)
    else:
        assert str(e.value) == message


@pytest.mark.parametrize("operation", OPERATIONS)
def test_accepted_whatever_the_headers(service, client, operation):
    body = b' \t\r\n{"detail": null, "data": {"order_id": "A1"}, "extra": {"detail": "nested"}}\n'
    service.reply = Reply(200, body, {"Content-Type": "text/plain; charset=latin-1"})
    assert operation(client).order_id == "A1"
