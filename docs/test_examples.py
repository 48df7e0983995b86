"""Runs the shell examples of the documentation (```console and ```sh blocks of docs/**/*.md) and the
pytest examples (python code blocks captioned ``test_*.py``), so that no example on the site can rot.

A ``console`` block's ``$ `` lines are commands and the lines below each its expected output, compared
after what differs from run to run (keys, order ids, ports, times, column widths) is normalised, with
``...`` standing for any lines; a command shown without output is checked for its exit status only. An
``sh`` block's lines are all commands. A command that cannot run here is named in NOT_RUN with the
reason; any other command that no rule here runs fails the test, so a new example cannot go unrun.
"""

from __future__ import annotations

import doctest
import os
import re
import shutil
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent
BIN = Path(sys.executable).parent

NOT_RUN = {
    r"pip install ": "installs packages into the environment from an index or a clone",
    r"python3\.12 -m venv ": "makes the reader's virtual environment; the build runs in one already",
    r"cd zentov_pay\b": "the reader's clone; the build runs in it already",
    r"(django-admin startproject |python manage\.py startapp )":
        "makes the reader's project; docs/quickstart_shop is that project, made",
    r"python manage\.py makemigrations": "writes the shop's migration, which docs/quickstart_shop carries",
    r"bash scripts/": "the project's own setup and CI scripts (root, chroots, minutes): CI runs them as its steps",
    r"zentov-sandbox( --write-auth-key \S+)?( +#.*)?$": "serves until stopped; the examples' harness runs the same stand-in in-process",
    r"python manage\.py (runserver|db_worker|rqworker)": "serves until stopped",
    r"(gunicorn|uvicorn) ": "serves until stopped",
    r"curl ": "talks to a stand-in serving on 127.0.0.1:8765",
    r"zentov-sandbox deliveries ": "its output is a callback history from a shop answering on 127.0.0.1:8000 with a fault on",
    r"python manage\.py check --deploy": "exits 1 on a shop not ready to go live, as the quickstart's is on purpose",
    r"(cd zentov-pay-django/tests|python -m pytest|ZENTOV_TEST_PGHOST=|\.venv-3\.12/bin/python |cmake )":
        "the project's own test suites and benchmarks: CI runs them as its steps",
}


def _blocks() -> list[tuple[str, int, str, list[str]]]:
    """(page, line, language, lines) of every console, sh and captioned test_*.py block."""
    found = []
    for page in sorted(DOCS.rglob("*.md")):
        lines = page.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            match = re.match(r"^```(console|sh|\{code-block\} python)\s*$", line)
            if match:
                end = lines.index("```", i + 1)
                body = lines[i + 1:end]
                language = match.group(1)
                if language.startswith("{code-block}"):
                    caption = next((b for b in body if b.startswith(":caption:")), "")
                    if re.match(r":caption: test_\w+\.py$", caption):
                        found.append((str(page.relative_to(DOCS)), i + 1, caption.split()[-1],
                                      [b for b in body if not b.startswith(":")]))
                else:
                    found.append((str(page.relative_to(DOCS)), i + 1, language, body))
                i = end
            i += 1
    return found


def _commands(language: str, body: list[str]) -> list[tuple[str, list[str]]]:
    """(command, expected output lines) of a shell block."""
    if language == "sh":
        return [(line.split("  #")[0].strip(), []) for line in body if line.strip() and not line.startswith("#")]
    commands: list[tuple[str, list[str]]] = []
    for line in body:
        if line.startswith("$ "):
            commands.append((re.sub(r"\s+#.*$", "", line[2:]).strip(), []))
        elif commands:
            commands[-1][1].append(line)
    return commands


def _not_run(command: str) -> str | None:
    return next((reason for pattern, reason in NOT_RUN.items() if re.match(pattern, command)), None)


_VARYING = [
    (r"sandbox_ck_[0-9a-f]+", "sandbox_ck_KEY"), (r"sandbox_sk_[0-9a-f]+", "sandbox_sk_KEY"),
    (r"ord_[0-9a-f]{20}", "ord_ID"), (r"127\.0\.0\.1:\d+", "127.0.0.1:PORT"),
    (r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "TIME"), (r"/\S*/sandbox\.sqlite3", "/DB"),
]


def _normal(text: str) -> str:
    for pattern, replacement in _VARYING:
        text = re.sub(pattern, replacement, text)
    return text


@pytest.fixture(scope="module")
def shell(tmp_path_factory):
    """Where the commands run: the quickstart's shop copied into a folder of its own, the venv's tools on
    PATH, the stand-in's data folder there too, and one order in its database for the tools to move on."""
    work = tmp_path_factory.mktemp("examples")
    shutil.copytree(DOCS / "quickstart_shop", work, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.sqlite3", "var"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZENTOV_", "DJANGO_"))}
    env.update(PATH=f"{BIN}{os.pathsep}{env.get('PATH', '')}", XDG_DATA_HOME=str(work / "data"),
               PYTHONDONTWRITEBYTECODE="1", COLUMNS="200")

    import zentov_pay
    from zentov_pay_sandbox import Sandbox

    db = work / "data" / "zentov-pay-sandbox" / "sandbox.sqlite3"
    db.parent.mkdir(parents=True)
    with Sandbox(db=str(db), port=0, fast_retries=True) as standin:  # the tools act through it, as on the page
        os.environ["ZENTOV_PAY_BASE_URL"] = standin.base_url
        try:
            client = zentov_pay.Client(standin.community_key, standin.sponsor_key)
            order_id = client.create_payment(float(Decimal("10.5")), "CNY", "recipient@example.com",
                                             "http://127.0.0.1:9/zentov/notify").order_id
        finally:
            del os.environ["ZENTOV_PAY_BASE_URL"]
        # The quickstart's step 2: the stand-in's keys in var/auth_key.py; the module's own examples reach it by
        # ZENTOV_PAY_BASE_URL (the shop's commands shown here call no service).
        standin.write_auth_key(work / "var")
        env["ZENTOV_PAY_BASE_URL"] = standin.base_url
        yield work, env, order_id


# The quickstart first, as a reader goes: its `migrate` shows the shop's first migration applied, and the
# commands of the other pages run in the shop it has set up.
BLOCKS = sorted(_blocks(), key=lambda block: block[0] != "quickstart.md")


def _migrated(work: Path, env: dict[str, str]) -> None:
    """The quickstart's `migrate`, for a command of another page run without it (`pytest -k`)."""
    if not (work / "shop.sqlite3").exists():
        subprocess.run([sys.executable, "manage.py", "migrate", "-v", "0"], cwd=work, env=env, check=True, timeout=120)


@pytest.mark.parametrize("page, line, language, body",
                         [pytest.param(*block, id=f"{block[0]}:{block[1]}") for block in BLOCKS])
def test_example(page, line, language, body, shell, tmp_path):
    work, env, order_id = shell
    if language.endswith(".py"):
        (tmp_path / language).write_text("\n".join(body) + "\n")
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--ds=shopsite.settings",
                              "--rootdir", str(tmp_path), str(tmp_path / language)],
                             cwd=tmp_path, env={**env, "PYTHONPATH": str(work)}, capture_output=True, text=True,
                             timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        return
    ran = 0
    for command, expected in _commands(language, body):
        if _not_run(command):
            continue
        command = re.sub(r"ord_[0-9a-f]{20}", order_id, command)
        if page != "quickstart.md" and command.startswith("python manage.py"):
            _migrated(work, env)
        run = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, f"{command!r} exited {run.returncode}:\n{run.stdout}{run.stderr}"
        if expected:
            want, got = _normal("\n".join(expected)) + "\n", _normal(run.stdout + run.stderr)
            checker = doctest.OutputChecker()
            flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
            assert checker.check_output(want, got, flags), f"{command!r} printed:\n{run.stdout}\nthe page shows:\n{want}"
        ran += 1
    if ran == 0:
        pytest.skip("every command of this block is in NOT_RUN")


def test_every_shell_command_runs_or_says_why():
    """No command is left out of the runs above without a reason in NOT_RUN; and no reason goes unused."""
    commands = [c for _, _, language, body in BLOCKS if not language.endswith(".py") for c, _ in _commands(language, body)]
    used = {pattern for pattern in NOT_RUN for c in commands if re.match(pattern, c)}
    assert used == set(NOT_RUN), f"reasons no example needs: {set(NOT_RUN) - used}"
