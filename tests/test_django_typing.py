"""The Django app's types: a small shop (typed_shop/) type-checks cleanly against the installed
zentov_pay_django under mypy --strict with django-stubs and under pyright, both checkers reject
misuse of the app, and the installed distribution ships py.typed."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from type_checkers import error_lines

HERE = Path(__file__).resolve().parent
SHOP = HERE / "typed_shop"

# Each line marked "# wrong" must draw an error from both checkers; no other line may.
MISUSE = """\
from decimal import Decimal

from zentov_pay_django import PaymentError, start_payment
from zentov_pay_django.models import Payment, PaymentEvent
from zentov_pay_django.signals import PaymentReceiver


def bad_receiver(sender: type[Payment], payment: int, event: PaymentEvent, **kwargs: object) -> None:
    pass


def misuse(payment: Payment, error: PaymentError) -> None:
    start_payment(10.5, "CNY", pay_mode="direct")  # wrong: a float amount
    start_payment(Decimal("1"), "CNY", pay_mode=None)  # wrong
    start_payment(Decimal("1"), "CNY", "seller", "split")  # wrong: pay_mode is keyword-only
    start_payment(Decimal("1"), "CNY", for_object="order-1")  # wrong: a model instance
    amount: float = payment.amount  # wrong: a Decimal
    Payment.objects.for_object(42)  # wrong
    count: int = error.reason  # wrong
    receiver: PaymentReceiver = bad_receiver  # wrong: payment is a Payment
"""
MISUSE_LINES = {n for n, line in enumerate(MISUSE.splitlines(), 1) if "# wrong" in line}


def need(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed")


def run(cmd: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "PYTHONPATH": str(HERE)}  # typed_shop, for mypy's Django plugin
    env.pop("DJANGO_SETTINGS_MODULE", None)
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def mypy(files: list[Path], tmp_path: Path) -> subprocess.CompletedProcess[str]:
    need("mypy")
    need("mypy_django_plugin")
    need("zentov_pay_django")
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nstrict = True\nplugins = mypy_django_plugin.main\n\n"
                      "[mypy.plugins.django-stubs]\ndjango_settings_module = typed_shop.settings\n")
    return run([sys.executable, "-m", "mypy", "--config-file", str(config), "--no-error-summary",
                "--show-error-codes", "--cache-dir", str(tmp_path / "mypy-cache"), *map(str, files)], tmp_path)


def pyright(files: list[Path], tmp_path: Path) -> list[dict[str, object]]:
    need("zentov_pay_django")
    bindir = str(Path(sys.executable).parent)
    exe = next(filter(None, (shutil.which(n, path=bindir) or shutil.which(n) for n in ("pyright", "basedpyright"))), None)
    if exe is None:
        pytest.skip("neither pyright nor basedpyright is installed")
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "standard", "extraPaths": [str(HERE)],
                                  "reportUnnecessaryTypeIgnoreComment": "error"}))
    proc = run([exe, "--outputjson", "-p", str(config), "--pythonpath", sys.executable, *map(str, files)], tmp_path)
    try:
        report = json.loads(proc.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"{exe} gave no report:\n{proc.stdout}\n{proc.stderr}")
    assert report["summary"]["filesAnalyzed"] == len(files), proc.stdout
    return [d for d in report["generalDiagnostics"] if d["severity"] == "error"]


def shop_files() -> list[Path]:
    return sorted(SHOP.glob("*.py"))


@pytest.fixture(scope="module")
def misuse_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    bad = tmp_path_factory.mktemp("misuse") / "misuse.py"
    bad.write_text(MISUSE)
    return bad


@pytest.fixture(scope="module")
def mypy_output(tmp_path_factory: pytest.TempPathFactory, misuse_file: Path) -> str:
    """mypy run once over the shop and the misuse file together (the Django plugin is slow to start)."""
    proc = mypy([*shop_files(), misuse_file], tmp_path_factory.mktemp("mypy"))
    return proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def pyright_errors(tmp_path_factory: pytest.TempPathFactory, misuse_file: Path) -> list[dict[str, object]]:
    return pyright([*shop_files(), misuse_file], tmp_path_factory.mktemp("pyright"))


def test_mypy_with_django_stubs_accepts_the_shop(mypy_output):
    errors = [line for line in mypy_output.splitlines() if ": error:" in line and "misuse.py" not in line]
    assert errors == [], mypy_output


def test_pyright_accepts_the_shop(pyright_errors):
    assert [d for d in pyright_errors if not str(d["file"]).endswith("misuse.py")] == []


def test_mypy_rejects_each_misuse(mypy_output, misuse_file):
    assert error_lines(mypy_output, misuse_file) == MISUSE_LINES, mypy_output


def test_pyright_rejects_each_misuse(pyright_errors):
    lines = {d["range"]["start"]["line"] + 1 for d in pyright_errors if str(d["file"]).endswith("misuse.py")}  # type: ignore[index]
    assert lines == MISUSE_LINES, json.dumps(pyright_errors, indent=1)


def test_the_installed_app_ships_py_typed():
    try:
        files = importlib.metadata.files("zentov-pay-django") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("zentov-pay-django is not installed")
    names = {str(f) for f in files}
    assert "zentov_pay_django/py.typed" in names
    assert "zentov_pay_django/templates/zentov_pay_django/payment_status.html" in names
