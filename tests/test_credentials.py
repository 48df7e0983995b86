"""Where a Client's keys come from: the two arguments, or auth_key.py in the
directory chosen through Django settings, IS_LAN and the working directory.

Each scenario of where the file is runs in a fresh interpreter, so its cwd,
environment and Django settings are its own; the file's lines are read in
this process, from conftest's `key_dir`. The sponsor key is observed through
verify_callback; the community key through the query string that
query_order sends to the recording server of conftest's `service`."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path
from typing import Any

import django
import pytest

import zentov_pay
from signature import sign

# Runs in the child: optional setup code, Client(*args), optional code after
# construction, then reports the error or which candidate keys verify a
# signed body (and queries the service when asked to).
RUNNER = textwrap.dedent(
    """
    import hashlib, hmac, json, sys
    cfg = json.loads(sys.argv[1])
    exec(cfg["setup"])
    from zentov_pay import Client

    def report():
        try:
            client = Client(*cfg["args"])
        except BaseException as e:
            return {"error": [type(e).__name__, str(e)]}
        exec(cfg["after"])
        body = '{"status": "paid"}'
        verifies = []
        for key in cfg["keys"]:
            signature = hmac.new(key.encode(), body.encode(), hashlib.sha256).hexdigest()
            try:
                client.verify_callback(body, signature)
            except RuntimeError:
                continue
            verifies.append(key)
        if cfg["query"]:
            client.query_order("x")
        return {"verifies": verifies, "django_imported": "django.conf" in sys.modules}

    print(json.dumps(report()))
    """
)

# Django made unimportable, as if it were not installed.
BLOCK_DJANGO = "import sys\nsys.modules['django'] = None\n"
# What `import django.conf` itself raises then.
DJANGO_BLOCKED = ["ModuleNotFoundError", "No module named 'django.conf'; 'django' is not a package"]


def configure(**settings: str) -> str:
    """Setup code configuring real Django settings; values are Python expressions."""
    items = ", ".join(f"{name}={expr}" for name, expr in settings.items())
    return f"import pathlib, django.conf\ndjango.conf.settings.configure({items})\n"


def write_keys(directory: Path, community: str, sponsor: str) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "auth_key.py").write_text(f'COMMUNITY_KEY = "{community}"\nSPONSOR_KEY = "{sponsor}"\n')


def unreadable(path: str, reason: str) -> list[str]:
    return [
        "RuntimeError",
        f"Cannot read auth_key.py at {path}: {reason}. Please pass community_key and sponsor_key manually.",
    ]


def run(
    cwd: Path,
    *,
    args: list[str | None] | None = None,
    setup: str = "",
    after: str = "",
    keys: list[str] = (),
    query: bool = False,
    env: dict[str, str] | None = None,
    python: str = sys.executable,
) -> dict[str, Any]:
    child_env = dict(os.environ)
    for name in ("IS_LAN", "DJANGO_SETTINGS_MODULE"):
        child_env.pop(name, None)
    child_env.update(env or {})
    cfg = {"args": args or [], "setup": setup, "after": after, "keys": list(keys), "query": query}
    proc = subprocess.run(
        [python, "-c", RUNNER, json.dumps(cfg)],
        cwd=cwd,
        env=child_env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def queried_community_key(service) -> str:
    query = urllib.parse.urlsplit(service.last.path).query
    prefix = "community_key="
    assert query.startswith(prefix), query
    raw = query[len(prefix) :].split("&", 1)[0]
    return urllib.parse.unquote(raw, errors="strict")


@pytest.fixture
def cwd(tmp_path: Path) -> Path:
    d = tmp_path.resolve() / "cwd"
    d.mkdir()
    return d


class TestExplicitKeys:
    @pytest.mark.parametrize(
        ("args", "keys", "verifies"),
        [
            (["ck", "sk"], ["sk", "ck"], ["sk"]),
            (["", ""], ["", "sk"], [""]),
        ],
    )
    def test_stored_without_django_or_file(self, cwd: Path, args, keys, verifies) -> None:
        out = run(cwd, args=args, setup=BLOCK_DJANGO, keys=keys)
        assert out == {"verifies": verifies, "django_imported": False}

    def test_community_key_is_sent(self, cwd: Path, service) -> None:
        run(cwd, args=["c k/ü", "sk"], setup=BLOCK_DJANGO, query=True)
        assert service.last.path.startswith("/alipayment/sponsor/order-status/?community_key=c%20k%2F%C3%BC&")


class TestFileLookup:
    @pytest.mark.parametrize("args", [[], [None, None], ["ck", None], [None, "sk"], ["ck"]])
    def test_django_import_failure_propagates(self, cwd: Path, args) -> None:
        write_keys(cwd, "file-ck", "file-sk")
        out = run(cwd, args=args, setup=BLOCK_DJANGO)
        assert out == {"error": DJANGO_BLOCKED}

    @pytest.mark.parametrize("args", [[], ["ck", None], [None, "sk"]])
    def test_both_keys_come_from_the_file(self, cwd: Path, service, args) -> None:
        write_keys(cwd, "file-ck", "file-sk")
        out = run(cwd, args=args, keys=["file-sk", "sk"], query=True)
        assert out["verifies"] == ["file-sk"]
        assert queried_community_key(service) == "file-ck"

    def test_read_once_at_construction(self, cwd: Path, service) -> None:
        write_keys(cwd, "first-ck", "first-sk")
        rewrite = 'open("auth_key.py", "w").write(\'COMMUNITY_KEY = "second-ck"\\nSPONSOR_KEY = "second-sk"\\n\')'
        out = run(cwd, after=rewrite, keys=["first-sk", "second-sk"], query=True)
        assert out["verifies"] == ["first-sk"]
        assert queried_community_key(service) == "first-ck"
        assert "second-sk" in (cwd / "auth_key.py").read_text()


class TestDirectory:
    """Which directory's auth_key.py is read. Every place holds a file with
    its own sponsor key: "ws" (WORKING_SPACE), "cwd", "exe" (beside sys.executable)."""

    @pytest.fixture
    def places(self, tmp_path: Path, cwd: Path) -> dict[str, Path]:
        places = {"ws": tmp_path.resolve() / "ws", "cwd": cwd, "exe": tmp_path.resolve() / "bin"}
        for name, directory in places.items():
            write_keys(directory, f"{name}-ck", f"{name}-sk")
        # sys.executable of the child is this link, so its directory is "exe".
        (places["exe"] / "python").symlink_to(sys.executable)
        return places

    @pytest.fixture
    def lan_env(self) -> dict[str, str]:
        # The linked interpreter is outside this venv: hand it the module and Django.
        extra = [os.path.dirname(zentov_pay.__file__), os.path.dirname(os.path.dirname(django.__file__))]
        pythonpath = os.pathsep.join(extra + [p for p in [os.environ.get("PYTHONPATH")] if p])
        return {"PYTHONPATH": pythonpath}

    @pytest.mark.parametrize(
        ("setup", "is_lan", "expected"),
        [
            (configure(WORKING_SPACE="WS"), None, "ws"),
            (configure(WORKING_SPACE="WS"), "true", "ws"),
            (configure(WORKING_SPACE="WS + '/'"), None, "ws"),
            (configure(), None, "cwd"),
            (configure(WORKING_SPACE="pathlib.Path(WS)"), None, "cwd"),
            (configure(WORKING_SPACE="5"), None, "cwd"),
            ("", None, "cwd"),
            ("", "true", "exe"),
            ("", "TRUE", "cwd"),
            ("", " true", "cwd"),
            ("", "1", "cwd"),
            (configure(), "true", "exe"),
            (configure(WORKING_SPACE="pathlib.Path(WS)"), "true", "exe"),
        ],
    )
    def test_directory_choice(self, places, lan_env, setup: str, is_lan: str | None, expected: str) -> None:
        env = dict(lan_env)
        if is_lan is not None:
            env["IS_LAN"] = is_lan
        out = run(
            places["cwd"],
            setup=f"WS = {str(places['ws'])!r}\n" + setup,
            keys=["ws-sk", "cwd-sk", "exe-sk"],
            env=env,
            python=str(places["exe"] / "python"),
        )
        assert out == {"verifies": [f"{expected}-sk"], "django_imported": True}

    def test_settings_module_of_a_project(self, cwd: Path, tmp_path: Path) -> None:
        write_keys(cwd, "cwd-ck", "cwd-sk")
        write_keys(tmp_path / "space", "ws-ck", "ws-sk")
        (cwd / "project_settings.py").write_text(f"WORKING_SPACE = {str(tmp_path / 'space')!r}\n")
        out = run(cwd, keys=["ws-sk", "cwd-sk"], env={"DJANGO_SETTINGS_MODULE": "project_settings"})
        assert out["verifies"] == ["ws-sk"]

    @pytest.mark.parametrize(
        ("working_space", "expected_path"),
        [("WS + '/'", "{ws}//auth_key.py"), ("'rel/'", "rel//auth_key.py"), ("WS", "{ws}/auth_key.py")],
    )
    def test_path_is_plain_concatenation(self, cwd: Path, tmp_path: Path, working_space: str, expected_path: str) -> None:
        ws = str(tmp_path.resolve() / "missing")
        out = run(cwd, setup=f"WS = {ws!r}\n" + configure(WORKING_SPACE=working_space))
        assert out["error"] == unreadable(expected_path.format(ws=ws), "No such file or directory (os error 2)")

    def test_relative_working_space_with_slash_reads(self, cwd: Path) -> None:
        write_keys(cwd / "rel", "rel-ck", "rel-sk")
        out = run(cwd, setup=configure(WORKING_SPACE="'rel/'"), keys=["rel-sk"])
        assert out["verifies"] == ["rel-sk"]


class TestUnreadableFile:
    @pytest.mark.parametrize(
        ("make", "reason"),
        [
            (lambda path: None, "No such file or directory (os error 2)"),
            (lambda path: path.mkdir(), "Is a directory (os error 21)"),
            (lambda path: path.write_bytes(b'COMMUNITY_KEY = "\xff"\nSPONSOR_KEY = "s"\n'),
             "stream did not contain valid UTF-8"),
        ],
        ids=["missing", "directory", "invalid-utf8"],
    )
    def test_reason_is_named(self, cwd: Path, make, reason: str) -> None:
        make(cwd / "auth_key.py")
        assert run(cwd)["error"] == unreadable(f"{cwd}/auth_key.py", reason)

    # Cut at the NUL, each path names something that exists: the readable
    # ws/auth_key.py itself, or the directory ws. Neither may be opened.
    @pytest.mark.parametrize("suffix", ["/auth_key.py\0", "\0/elsewhere"])
    def test_nul_in_working_space(self, cwd: Path, tmp_path: Path, suffix: str) -> None:
        ws = tmp_path.resolve() / "ws"
        write_keys(ws, "ws-ck", "ws-sk")
        working_space = str(ws) + suffix
        out = run(cwd, setup=f"WS = {working_space!r}\n" + configure(WORKING_SPACE="WS"), keys=["ws-sk"])
        assert out == {"error": unreadable(working_space + "/auth_key.py", "path contains a NUL byte")}


# The grammar of auth_key.py is the core's, tested there line by line; these
# show the file's keys reaching the client, and the two refusals.
@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param('COMMUNITY_KEY = "ключ ü"\nSPONSOR_KEY=\'xyz\'', ("ключ ü", "xyz"), id="quoted-non-ascii"),
        pytest.param('\ufeffCOMMUNITY_KEY = "abc"\nSPONSOR_KEY = "xyz"\n', "COMMUNITY_KEY not found in auth_key.py",
                     id="bom-hides-community"),
        pytest.param('COMMUNITY_KEY = "abc"\n', "SPONSOR_KEY not found in auth_key.py", id="no-sponsor"),
    ],
)
def test_auth_key_lines(key_dir: Path, service, content: str, expected) -> None:
    (key_dir / "auth_key.py").write_bytes(content.encode())
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as e:
            zentov_pay.Client()
        assert str(e.value) == expected
        return
    community, sponsor = expected
    client = zentov_pay.Client()
    body = '{"status": "paid"}'
    assert client.verify_callback(body, sign(body, sponsor)) == {"status": "paid"}
    client.query_order("x")
    assert queried_community_key(service) == community
