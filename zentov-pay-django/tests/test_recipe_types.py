"""The documentation's testing recipe (docs/howto/testing.md), as a shop copies it, passes ``mypy --strict`` with
django-stubs' plugin."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTING_PAGE = Path(__file__).resolve().parent.parent.parent / "docs" / "howto" / "testing.md"
CONFIG = """\
[mypy]
strict = True
plugins = mypy_django_plugin.main

[mypy.plugins.django-stubs]
django_settings_module = test_settings

# A shop's mypy reads installed packages without reporting their own errors; from a source checkout it reads
# them from MYPYPATH, so say the same of them here.
[mypy-zentov_pay_django.*,zentov_pay_sandbox.*]
ignore_errors = True
"""


def _recipe() -> str:
    """The Python block under "A Django shop's test" of the testing page (its caption and options left out)."""
    if not TESTING_PAGE.exists():
        pytest.skip("the documentation is not beside the tests (an installed copy of them)")
    text = TESTING_PAGE.read_text(encoding="utf-8")
    block = text[text.index("## A Django shop's test"):].split("```{code-block} python\n", 1)[1].split("```", 1)[0]
    return "\n".join(line for line in block.splitlines() if not line.startswith(":")).strip() + "\n"


def _source_folders() -> list[str]:
    """Folders holding the app and the stand-in when they are not in site-packages (an editable install)."""
    folders = []
    for name in ("zentov_pay_django", "zentov_pay_sandbox"):
        found = importlib.util.find_spec(name)
        assert found is not None and found.origin is not None
        folder = os.path.dirname(os.path.dirname(os.path.realpath(found.origin)))
        if os.path.basename(folder) not in ("site-packages", "dist-packages"):  # mypy refuses those in MYPYPATH
            folders.append(folder)
    return folders


def test_the_testing_recipe_passes_mypy_strict(tmp_path):
    for distribution in ("mypy", "django-stubs"):
        try:
            importlib.metadata.distribution(distribution)
        except importlib.metadata.PackageNotFoundError:
            pytest.skip(f"{distribution} is not installed")
    (tmp_path / "test_checkout.py").write_text(_recipe(), encoding="utf-8")
    (tmp_path / "mypy.ini").write_text(CONFIG, encoding="utf-8")
    here = str(Path(__file__).resolve().parent)
    env = {**os.environ, "PYTHONPATH": here, "MYPYPATH": os.pathsep.join(_source_folders())}
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental",
                          "test_checkout.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
