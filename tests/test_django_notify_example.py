"""examples/django_notify/views.py, the callback view the documentation shows (docs/reference/module.md),
driven through Django's test client in a fresh interpreter with real
settings and a real auth_key.py (settings are configured once per process)."""

from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest
from signature import sign

pytest.importorskip("django")

EXAMPLE_DIR = Path(__file__).resolve().parent.parent / "examples" / "django_notify"
if not (EXAMPLE_DIR / "views.py").exists():
    pytest.skip("examples/django_notify is not in this tree (an sdist)", allow_module_level=True)
SPONSOR_KEY = "sk-notify"

RUNNER = textwrap.dedent(
    """
    import base64, json, pathlib, sys, types
    cfg = json.loads(sys.argv[1])
    import django
    from django.conf import settings
    settings.configure(
        SECRET_KEY="x", ALLOWED_HOSTS=["testserver"], ROOT_URLCONF="notify_urls",
        MIDDLEWARE=["django.middleware.csrf.CsrfViewMiddleware"],
        WORKING_SPACE=eval(cfg["working_space"]),
    )
    django.setup()
    sys.path.insert(0, cfg["example_dir"])
    import views  # auth_key.py does not exist yet
    out = {"client_at_import": views._client is not None, "applied": [], "responses": []}
    views.apply_callback = out["applied"].append
    from django.urls import path
    urls = types.ModuleType("notify_urls")
    urls.urlpatterns = [path("zentov/notify/", views.zentov_notify)]
    sys.modules["notify_urls"] = urls
    exec(cfg["after_import"])
    from django.test import Client
    browser = Client(enforce_csrf_checks=True)
    for method, body, signature in cfg["requests"]:
        try:
            r = getattr(browser, method)("/zentov/notify/", data=base64.b64decode(body),
                                         content_type="application/json",
                                         headers={"X-Zentov-Signature": signature})
            out["responses"].append([r.status_code, r.content.decode()])
        except Exception as e:
            out["responses"].append([type(e).__name__, str(e)])
    print(json.dumps(out))
    """
)


def run(cwd: Path, working_space: str, after_import: str, requests: list[tuple[str, bytes, str]]) -> dict[str, Any]:
    cfg = {
        "example_dir": str(EXAMPLE_DIR),
        "working_space": working_space,
        "after_import": after_import,
        "requests": [[m, base64.b64encode(b).decode(), s] for m, b, s in requests],
    }
    env = {k: v for k, v in os.environ.items() if k not in ("IS_LAN", "DJANGO_SETTINGS_MODULE")}
    proc = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(cfg)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


KEYS = f'COMMUNITY_KEY = "ck"\nSPONSOR_KEY = "{SPONSOR_KEY}"\n'


GOOD = b'{"status":"paid","order_id":"A1","amount":"10.50"}'
NOT_UTF8 = b'{"status":"paid","reason":"\xff"}'


def test_callbacks_through_the_view(tmp_path: Path) -> None:
    ws = tmp_path.resolve() / "var"
    ws.mkdir()
    # auth_key.py appears only after the view module is imported.
    create_keys = f"pathlib.Path({str(ws)!r}, 'auth_key.py').write_text({KEYS!r})"
    out = run(tmp_path, repr(str(ws)), create_keys, [
        ("post", GOOD, sign(GOOD, SPONSOR_KEY)),
        ("post", GOOD, sign(GOOD, SPONSOR_KEY).upper()),
        ("post", GOOD + b" ", sign(GOOD, SPONSOR_KEY)),
        ("post", NOT_UTF8, sign(NOT_UTF8, SPONSOR_KEY)),
        ("post", b"not json", sign(b"not json", SPONSOR_KEY)),
        ("get", b"", ""),
    ])
    assert out["client_at_import"] is False
    assert out["responses"] == [
        [200, "ok"],
        [400, "bad callback"],
        [400, "bad callback"],
        [400, "body is not UTF-8"],
        [400, "bad callback"],
        [405, ""],
    ]
    assert out["applied"] == [{"status": "paid", "order_id": "A1", "amount": "10.50"}]


def test_working_space_as_a_path_is_skipped_without_a_word(tmp_path: Path) -> None:
    # WORKING_SPACE = BASE_DIR / "var" (a Path, not a str): auth_key.py there
    # is never read; the current directory is used instead.
    ws = tmp_path.resolve() / "var"
    ws.mkdir()
    (ws / "auth_key.py").write_text(KEYS)
    cwd = tmp_path.resolve() / "cwd"
    cwd.mkdir()
    out = run(cwd, f"pathlib.Path({str(ws)!r})", "", [("post", GOOD, sign(GOOD, SPONSOR_KEY))])
    assert out["responses"] == [[
        "RuntimeError",
        f"Cannot read auth_key.py at {cwd}/auth_key.py: No such file or directory (os error 2). "
        "Please pass community_key and sponsor_key manually.",
    ]]
    assert out["applied"] == []


def test_the_documentation_shows_the_view_verbatim() -> None:
    """The module's reference page includes the file itself, whole: what it shows is what runs here."""
    page = EXAMPLE_DIR.parent.parent / "docs" / "reference" / "module.md"
    if not page.exists():
        pytest.skip("the documentation is not in this tree")
    text = page.read_text(encoding="utf-8")
    include = "```{literalinclude} ../../examples/django_notify/views.py\n"
    assert include in text
    options = text.split(include, 1)[1].split("```", 1)[0]
    assert options.strip() == ":language: python", "the whole file, no lines left out"
