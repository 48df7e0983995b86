"""The HTTP exchange: failures of the host library pass through unchanged,
error statuses are replies, and the body is decoded without ever failing."""

import io
import socket
import urllib.error
import urllib.request

import pytest

from scripted_service import Reply


def test_refused_connection_raises_urllib_error_unchanged(client, closed_port_url):
    for call in (lambda: client.query_order("A1"), lambda: client.create_payment(1, "CNY", "r", "n")):
        with pytest.raises(urllib.error.URLError) as e:
            call()
        assert type(e.value) is urllib.error.URLError
        assert isinstance(e.value.reason, ConnectionRefusedError)


def test_unresolvable_host_raises_urllib_error_unchanged(client, monkeypatch):
    monkeypatch.setenv("ZENTOV_PAY_BASE_URL", "http://no-such-host.invalid")
    with pytest.raises(urllib.error.URLError) as e:
        client.query_order("A1")
    assert isinstance(e.value.reason, socket.gaierror)


@pytest.mark.parametrize(
    "raw, text",
    [
        (b"ok \xe2\x82\xac", "ok \u20ac"),
        (b"\xef\xbb\xbfbom", "\ufeffbom"),
        (b"a\xffb", "a\ufffdb"),
        (b"\xe2\x82", "\ufffd"),
        (b"\xe2\x82A", "\ufffdA"),
        (b"\xf0\x80\x80", "\ufffd\ufffd\ufffd"),
        (b"\xed\xa0\x80", "\ufffd\ufffd\ufffd"),
        (b"\xc0\xaf", "\ufffd\ufffd"),
        (b"\xf4\x90\x80\x80", "\ufffd" * 4),
    ],
)
def test_body_decoding_replaces_each_maximal_subpart(service, client, raw, text):
    assert raw.decode("utf-8", "replace") == text  # the same rule as Python's own
    service.reply = Reply(500, raw)
    with pytest.raises(RuntimeError) as e:
        client.query_order("A1")
    assert str(e.value) == "HTTP 500: " + text


def test_error_status_body_reaches_the_message_intact(service, client):
    body = "line one\nline two\r\n\t{\"detail\": \"x\"}" * 200
    service.answer(404, body)
    with pytest.raises(RuntimeError) as e:
        client.create_payment(1, "CNY", "r", "n")
    assert str(e.value) == "HTTP 404: " + body


def test_module_adds_no_header_of_its_own(service, client):
    client.create_payment(1, "CNY", "r", "n")
    post = service.last
    client.query_order("A1")
    get = service.last
    # Only what urllib adds by itself.
    assert set(post.headers) <= {"Accept-Encoding", "Host", "User-Agent", "Content-Type", "Content-Length", "Connection"}
    assert post.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert "Content-Type" not in get.headers and "Content-Length" not in get.headers


class FakeResponse:
    """What a custom urllib opener may hand back instead of an HTTPResponse."""

    def __init__(self, code, body):
        self.code, self.body = code, body

    def getcode(self):
        return self.code

    def read(self):
        return self.body


@pytest.mark.parametrize(
    "code, body, error, message",
    [
        (200, "text", TypeError, "read() returned 'str'; expected bytes"),
        (200, 5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        (200, [104, 256], OverflowError, "byte must be in range(0, 256)"),
        (200, [104, "x"], TypeError, None),
        ("200", b"{}", TypeError, None),
        (2**40, b"{}", OverflowError, None),
    ],
)
def test_unusable_responses_are_refused(client, monkeypatch, code, body, error, message):
    monkeypatch.setattr(urllib.request, "urlopen", lambda request: FakeResponse(code, body))
    with pytest.raises(error) as e:
        client.query_order("A1")
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("body", [bytearray(b'{"data": {"order_id": "Q"}}'), list(b'{"data": {"order_id": "Q"}}')])
def test_byte_sequences_other_than_bytes_are_accepted(client, monkeypatch, body):
    monkeypatch.setattr(urllib.request, "urlopen", lambda request: FakeResponse(200, body))
    assert client.query_order("A1").order_id == "Q"


def test_http_error_subclass_is_a_reply_and_other_errors_pass_through(client, monkeypatch):
    class MyHTTPError(urllib.error.HTTPError):
        pass

    def raise_http_error(request):
        raise MyHTTPError(request.full_url, 418, "teapot", {}, io.BytesIO(b"short and stout"))

    monkeypatch.setattr(urllib.request, "urlopen", raise_http_error)
    with pytest.raises(RuntimeError, match="^HTTP 418: short and stout$"):
        client.query_order("A1")

    sentinel = KeyError("custom")

    def raise_other(request):
        raise sentinel

    monkeypatch.setattr(urllib.request, "urlopen", raise_other)
    with pytest.raises(KeyError) as e:
        client.query_order("A1")
    assert e.value is sentinel


class NoRedirects(urllib.request.HTTPRedirectHandler):
    """The README's handler: every redirect stays an answer of its own."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


@pytest.fixture
def no_redirects():
    urllib.request.install_opener(urllib.request.build_opener(NoRedirects))
    yield
    urllib.request.install_opener(None)


def create(c):
    return c.create_payment(1, "CNY", "r", "n")


def query(c):
    return c.query_order("A1")


# (status, operation, what urllib's default opener does with it): "GET" when
# it follows the redirect with a GET of the new place, None when the
# redirect reaches the module as a reply.
REDIRECTS = [
    (301, create, "GET"), (302, create, "GET"), (303, create, "GET"), (307, create, None), (308, create, None),
    (301, query, "GET"), (302, query, "GET"), (303, query, "GET"), (307, query, "GET"), (308, query, "GET"),
]


def redirect_to_moved(service, status):
    """Answers the service's paths with `status` and Location /moved/, which answers a success."""
    def respond(rec):
        if rec.path.startswith("/moved/"):
            return Reply(200, b'{"data": {"order_id": "MOVED"}}')
        return Reply(status, b"moved", {"Location": "/moved/"})

    service.responder = respond


@pytest.mark.parametrize("status, operation, followed", REDIRECTS)
def test_default_opener_follows_redirects_and_trusts_the_new_place(service, client, status, operation, followed):
    redirect_to_moved(service, status)
    if followed is None:
        with pytest.raises(RuntimeError) as e:
            operation(client)
        assert str(e.value) == f"HTTP {status}: moved"
        assert len(service.requests) == 1
        return
    # A POST turns into a bodiless GET of the new place; its 200 is the result.
    assert operation(client).order_id == "MOVED"
    assert [(r.method, r.path, r.body) for r in service.requests[1:]] == [(followed, "/moved/", b"")]


@pytest.mark.parametrize("status, operation, followed", REDIRECTS)
def test_opener_without_redirects_reports_each_redirect(service, client, no_redirects, status, operation, followed):
    redirect_to_moved(service, status)
    with pytest.raises(RuntimeError) as e:
        operation(client)
    assert str(e.value) == f"HTTP {status}: moved"
    assert len(service.requests) == 1
