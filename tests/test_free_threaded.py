"""The module and free-threaded CPython (3.13t, 3.14t): the stable-ABI
build, which such an interpreter still loads, refuses with ImportError
instead of reading objects at the wrong offsets, and a build made for the
interpreter runs without the GIL and says so. Needs free-threaded
interpreters (scripts/free-threaded.sh builds them): their paths in
ZENTOV_FREE_THREADED_PYTHONS, separated by the path separator."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import zentov_pay

INTERPRETERS = [p for p in os.environ.get("ZENTOV_FREE_THREADED_PYTHONS", "").split(os.pathsep) if p]
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Imports the module and prints whether the GIL is on afterwards.
PROBE = "import sys, zentov_pay; print(zentov_pay.__version__, sys._is_gil_enabled())"


def run(python: str, *args: str, **env: str) -> subprocess.CompletedProcess[str]:
    environ = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")} | env
    return subprocess.run([python, *args], capture_output=True, text=True, env=environ, timeout=120)


@pytest.mark.skipif(not INTERPRETERS, reason="no free-threaded CPython given")
@pytest.mark.skipif(FREE_THREADED, reason="needs the abi3 module, from an interpreter with the GIL")
@pytest.mark.parametrize("gil", ["0", "1"])
@pytest.mark.parametrize("python", INTERPRETERS)
def test_the_abi3_module_refuses_a_free_threaded_interpreter(python, gil, tmp_path: Path):
    module = Path(zentov_pay.__file__)
    if ".abi3." not in module.name:
        pytest.skip(f"the module under test is not the abi3 build: {module.name}")
    shutil.copy(module, tmp_path / module.name)
    libs = module.parent / "zentov_pay.libs"  # a repaired wheel's libcrypto, which the module loads from beside it
    if libs.is_dir():
        shutil.copytree(libs, tmp_path / libs.name)
    done = run(python, "-c", PROBE, PYTHONPATH=str(tmp_path), PYTHON_GIL=gil)
    assert done.returncode == 1, (done.returncode, done.stderr)  # not a signal
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: this zentov_pay is the stable-ABI (abi3) build for CPython with the GIL"), last


@pytest.mark.skipif(not FREE_THREADED, reason="runs in a free-threaded CPython")
def test_a_build_for_the_interpreter_keeps_the_gil_off():
    """Without PYTHON_GIL, importing a module that does not declare that it
    runs without the GIL turns the GIL back on, with a RuntimeWarning."""
    done = run(sys.executable, "-W", "error::RuntimeWarning", "-c", PROBE,
               PYTHONPATH=str(Path(zentov_pay.__file__).parent))
    assert (done.returncode, done.stdout.split()) == (0, [zentov_pay.__version__, "False"]), done.stderr
