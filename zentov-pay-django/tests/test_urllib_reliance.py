"""What transport's Note [What the app's calls rely on in urllib and http.client] says of this CPython, checked.

Each test is one numbered point of the note. Should a CPython change one, the
app's calls would lose their time limit or key guard without a word; this fails instead.
"""

from __future__ import annotations

import http.client
import http.server
import inspect
import socket
import ssl
import threading
import urllib.request

import pytest


class _Ok(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


@pytest.fixture
def local_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Ok)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    urllib.request.install_opener(None)
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    urllib.request.install_opener(None)
    server.shutdown()
    server.server_close()


class _Seen(urllib.request.AbstractHTTPHandler):
    handler_order = 50

    def __init__(self):
        super().__init__()
        self.timeouts: list[object] = []
        self.connections: list[tuple[str, object]] = []

    def http_request(self, request):
        self.timeouts.append(request.timeout)
        request.timeout = 7.5
        return request

    def http_open(self, request):
        seen = self

        class Recording(http.client.HTTPConnection):
            def __init__(self, host, **kwargs):
                seen.connections.append((host, kwargs.get("timeout")))
                super().__init__(host, **kwargs)

        return self.do_open(Recording, request)


def test_1_urlopen_uses_the_module_opener_and_builds_it_there(local_url):
    assert urllib.request._opener is None
    assert urllib.request.urlopen(local_url).read() == b"ok"
    built = urllib.request._opener
    assert isinstance(built, urllib.request.OpenerDirector)
    mine = urllib.request.build_opener()
    urllib.request.install_opener(mine)
    assert urllib.request._opener is mine


def test_2_3_the_default_timeout_sentinel_is_on_the_request_before_processors_and_reaches_the_connection(local_url):
    assert inspect.signature(urllib.request.urlopen).parameters["timeout"].default is socket._GLOBAL_DEFAULT_TIMEOUT
    seen = _Seen()
    opener = urllib.request.build_opener()
    opener.add_handler(seen)
    urllib.request.install_opener(opener)
    assert urllib.request.urlopen(local_url).read() == b"ok"
    assert seen.timeouts == [socket._GLOBAL_DEFAULT_TIMEOUT]
    assert seen.connections == [(f"127.0.0.1:{local_url.rsplit(':', 1)[1].rstrip('/')}", 7.5)]


def test_4_connections_open_their_socket_through_create_connection_and_keep_tls_state_where_read():
    opened = []

    def refuse(address, timeout=None, source_address=None):
        opened.append(address)
        raise ConnectionRefusedError("recorded")

    connection = http.client.HTTPConnection("127.0.0.1", 9)
    assert connection._create_connection is not None
    connection._create_connection = refuse
    with pytest.raises(ConnectionRefusedError, match="recorded"):
        connection.connect()
    assert opened == [("127.0.0.1", 9)]
    tls = http.client.HTTPSConnection("127.0.0.1", 9)
    assert isinstance(tls._context, ssl.SSLContext) and tls._tunnel_host is None
    tls.set_tunnel("pay.example", 443)
    assert tls._tunnel_host == "pay.example"


def test_5_the_https_handler_keeps_its_context():
    context = ssl.create_default_context()
    assert urllib.request.HTTPSHandler(context=context)._context is context
