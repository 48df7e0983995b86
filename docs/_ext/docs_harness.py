"""What every executed example of the documentation runs against, started once per build:
a stand-in of the service (zentov_pay_sandbox.Sandbox on 127.0.0.1), and the quickstart's shop
served on 127.0.0.1 with its database migrated and the stand-in's keys in its auth_key.py, so
that the stand-in's callbacks reach the shop's notify view."""

from __future__ import annotations

import atexit
import os
import threading
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from django.conf import settings
from django.core.handlers.wsgi import WSGIHandler
from django.core.management import call_command
from zentov_pay_sandbox import Sandbox


class _Server(ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


class Harness:
    def __init__(self) -> None:
        self.standin = Sandbox(db=":memory:", host="127.0.0.1", port=0, fast_retries=True)
        self.standin.start()
        os.environ["ZENTOV_PAY_BASE_URL"] = self.standin.base_url
        self.standin.write_auth_key(settings.WORKING_SPACE)
        call_command("migrate", verbosity=0)
        self.server = make_server("127.0.0.1", 0, WSGIHandler(), server_class=_Server, handler_class=_QuietHandler)
        self.shop_url = f"http://127.0.0.1:{self.server.server_port}"
        settings.ZENTOV_PAY = {**settings.ZENTOV_PAY, "NOTIFY_URL": self.shop_url + "/zentov/notify/",
                               "BASE_URL": self.standin.base_url}  # the quickstart's 8765, on a free port here
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        atexit.register(self.stop)

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.standin.stop()


_harness: Harness | None = None


def start() -> Harness:
    global _harness
    if _harness is None:
        _harness = Harness()
    return _harness
