"""The type stubs (zentov_pay-stubs): they match the compiled module (stubtest,
docstrings, value types), they type a real usage cleanly under mypy --strict
and pyright, both checkers reject misuse, and the installed wheel ships them."""

from __future__ import annotations

import ast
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

import zentov_pay

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "zentov_pay-stubs" / "__init__.pyi"
EXAMPLE = Path(__file__).resolve().parent / "typing_example.py"

# Each line marked "# wrong" must draw an error from both checkers; no other line may.
MISUSE = """\
import zentov_pay
from zentov_pay import Client, OrderStatus, PaymentResult
from zentov_pay import create_payment  # wrong: the module has no functions


class MyClient(Client):  # wrong: final
    pass


def misuse(client: Client, status: OrderStatus, result: PaymentResult) -> None:
    client.query_order(5)  # wrong
    client.query_order()  # wrong
    client.create_payment("10.50", "CNY", "r", "n")  # wrong: str has no __float__
    client.create_payment(1, "CNY", "r", "n", pay_mode=None)  # wrong
    client.create_payment(1, "CNY", "r", "n", "split", None, "extra")  # wrong
    client.verify_callback(b"{}", "sig")  # wrong: bytes
    fields: dict[str, int] = client.verify_callback("{}", "sig")  # wrong
    amount: int = status.amount  # wrong: amounts are text
    status.pay_status = 2  # wrong: read-only
    result.pay_url = "x"  # wrong: read-only
    PaymentResult(order_id="A1", pay_url="u")  # wrong: no constructor
    Client("ck", 42)  # wrong
    try:
        client.query_order("A1")
    except zentov_pay.PanicException:  # wrong: not exported
        pass
"""
MISUSE_LINES = {n for n, line in enumerate(MISUSE.splitlines(), 1) if "# wrong" in line}


@pytest.fixture
def stub_dir(tmp_path: Path) -> Path:
    """The source tree's stubs laid out as a search-path entry for both checkers."""
    d = tmp_path / "stubs" / "zentov_pay"
    d.mkdir(parents=True)
    shutil.copyfile(STUB, d / "__init__.pyi")
    return d.parent


def run(cmd: list[str], cwd: Path, **env: str) -> subprocess.CompletedProcess[str]:
    full_env = {**os.environ, **env}
    full_env.pop("PYTHONPATH", None)
    return subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True, text=True, timeout=300)


def need_mypy() -> None:
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")


def mypy(files: list[Path], tmp_path: Path, mypy_path: Path | None) -> subprocess.CompletedProcess[str]:
    need_mypy()
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
           "--cache-dir", str(tmp_path / "mypy-cache"), *map(str, files)]
    return run(cmd, tmp_path, MYPYPATH=str(mypy_path) if mypy_path else "")


def pyright(file: Path, tmp_path: Path, stub_dir: Path) -> list[dict[str, object]]:
    bindir = str(Path(sys.executable).parent)
    exe = next(filter(None, (shutil.which(n, path=bindir) or shutil.which(n) for n in ("pyright", "basedpyright"))), None)
    if exe is None:
        pytest.skip("neither pyright nor basedpyright is installed")
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"stubPath": str(stub_dir), "typeCheckingMode": "strict"}))
    proc = run([exe, "--outputjson", "-p", str(config), "--pythonpath", sys.executable, str(file)], tmp_path)
    try:
        report = json.loads(proc.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"{exe} gave no report:\n{proc.stdout}\n{proc.stderr}")
    assert report["summary"]["filesAnalyzed"] == 1, proc.stdout
    return [d for d in report["generalDiagnostics"] if d["severity"] == "error"]


def test_stubtest_finds_no_difference_from_the_module(tmp_path, stub_dir):
    need_mypy()
    proc = run([sys.executable, "-m", "mypy.stubtest", "zentov_pay"], tmp_path, MYPYPATH=str(stub_dir))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_strict_accepts_the_example(tmp_path, stub_dir):
    proc = mypy([EXAMPLE], tmp_path, stub_dir)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_rejects_each_misuse(tmp_path, stub_dir):
    bad = tmp_path / "misuse.py"
    bad.write_text(MISUSE)
    proc = mypy([bad], tmp_path, stub_dir)
    assert error_lines(proc.stdout, bad) == MISUSE_LINES, proc.stdout + proc.stderr


def test_pyright_strict_accepts_the_example(tmp_path, stub_dir):
    assert pyright(EXAMPLE, tmp_path, stub_dir) == []


def test_pyright_rejects_each_misuse(tmp_path, stub_dir):
    bad = tmp_path / "misuse.py"
    bad.write_text(MISUSE)
    errors = pyright(bad, tmp_path, stub_dir)
    assert {d["range"]["start"]["line"] + 1 for d in errors} == MISUSE_LINES, errors


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_docstrings_mirror_the_module():
    for name, cls in stub_classes().items():
        runtime = getattr(zentov_pay, name)
        if runtime.__doc__:  # Client has none at runtime; its stub docstring adds one
            assert ast.get_docstring(cls) == runtime.__doc__, name
        for fn in cls.body:
            if isinstance(fn, ast.FunctionDef) and not fn.name.startswith("_"):
                assert ast.get_docstring(fn) == getattr(runtime, fn.name).__doc__, f"{name}.{fn.name}"


def test_declared_property_types_are_the_runtime_types(service, client):
    """stubtest cannot see what a property returns: compare on real objects."""
    service.answer(data={"order_id": "A1", "pay_url": "https://p/A1"})
    payment = client.create_payment(1, "CNY", "r", "n")
    service.answer(data={"order_id": "A1", "pay_status": 1, "amount": "1.00", "fail_reason": "x"})
    status = client.query_order("A1")
    classes = stub_classes()
    for obj in (payment, status):
        props = [fn for fn in classes[type(obj).__name__].body
                 if isinstance(fn, ast.FunctionDef) and any(ast.unparse(d) == "property" for d in fn.decorator_list)]
        assert props
        for fn in props:
            assert type(getattr(obj, fn.name)).__name__ == ast.unparse(fn.returns), f"{type(obj).__name__}.{fn.name}"


def test_installed_distribution_ships_the_stubs(tmp_path):
    """What a user gets from the wheel: the same stubs, found the PEP 561 way."""
    files = importlib.metadata.files("zentov_pay") or []
    shipped = [f for f in files if f.as_posix() == "zentov_pay-stubs/__init__.pyi"]
    assert shipped, "the installed zentov_pay distribution has no zentov_pay-stubs/__init__.pyi"
    assert Path(shipped[0].locate()).read_text() == STUB.read_text(), "installed stubs differ from the source tree"
    proc = mypy([EXAMPLE], tmp_path, None)
    assert proc.returncode == 0, proc.stdout + proc.stderr
