"""What the routes answer when they do not render a page of their own: compact JSON, or a page for a person.

The client API and the /_sandbox/ tools answer JSON; the payment page and the
dashboard are opened in a browser, so their errors are pages as well
(``page_error.html``).
"""

from __future__ import annotations

import json

from flask import Response, render_template


def json_response(payload: object, status: int = 200) -> Response:
    body = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
    return Response(body, status=status, mimetype="application/json")


def json_error(status: int, detail: str) -> Response:
    return json_response({"detail": detail}, status)


def page_error(status: int, detail: str) -> Response:
    """An HTML page that says what went wrong, with its HTTP status."""
    html = render_template("page_error.html", detail=detail[:1].upper() + detail[1:], status=status)
    return Response(html, status=status, mimetype="text/html")
