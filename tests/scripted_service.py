"""A real HTTP server on 127.0.0.1 that records every request and answers
as each test scripts it."""

from __future__ import annotations

import dataclasses
import http.server
import json
import threading
from collections.abc import Callable

COMMUNITY_KEY = "ck-test"
SPONSOR_KEY = "sk-test"


@dataclasses.dataclass
class Recorded:
    method: str
    path: str  # raw path and query, exactly as the request line carried it
    headers: dict[str, str]
    body: bytes


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b'{"data": {}}'
    headers: dict[str, str] = dataclasses.field(default_factory=dict)


class ScriptedService:
    """Answers every request with `reply` (or what `responder` returns)."""

    def __init__(self) -> None:
        self.requests: list[Recorded] = []
        self.reply = Reply()
        self.responder: Callable[[Recorded], Reply] | None = None
        self._lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                # The request line as sent: the handler's own `path` folds leading slashes.
                raw_path = self.requestline.split(" ")[1]
                rec = Recorded(self.command, raw_path, dict(self.headers.items()), self.rfile.read(length))
                with service._lock:
                    service.requests.append(rec)
                reply = service.responder(rec) if service.responder else service.reply
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_GET = do_POST = do_PUT = _handle

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def answer(self, status: int = 200, body: bytes | str | None = None, *, data: object = None) -> None:
        """Scripts the next answers: a raw body, or an envelope holding `data`."""
        if body is None:
            body = json.dumps({"data": data})
        self.reply = Reply(status, body.encode() if isinstance(body, str) else body)

    @property
    def last(self) -> Recorded:
        assert self.requests, "the server saw no request"
        return self.requests[-1]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
