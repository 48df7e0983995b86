"""What one running sandbox gives the shared web app for a request: its service, and whom it answers.

The Flask app is built once per process (building its routes is most of a
sandbox's start-up time); each sandbox's WSGI entry puts its :class:`Context` in
the request's environ, where the views find it with :func:`context`.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field

from flask import request

from .service import Service

ENVIRON_KEY = "zentov_pay_sandbox.context"


@dataclass(frozen=True)
class Context:
    service: Service
    instance_id: str
    names: tuple[str, ...]
    """Host names answered, as a person reads them."""
    hosts: frozenset[str]
    """Host header values answered."""
    port: int
    stopping: threading.Event = field(default_factory=threading.Event)
    """Set when the sandbox begins to stop: a request still waiting (an injected delay) gives up."""


def context() -> Context:
    """The context of the sandbox serving the current request."""
    return request.environ[ENVIRON_KEY]


def service() -> Service:
    return context().service
