"""The sandbox's pytest plugin as a user meets it: loaded through the installed entry point, in a separate pytest run."""

import os
import shutil
from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

PROJECT = Path(__file__).resolve().parent / "project"


@pytest.fixture
def user_project(pytester, monkeypatch):
    pytest.importorskip("zentov_pay")
    pytest.importorskip("flask")
    monkeypatch.delenv("ZENTOV_PAY_BASE_URL", raising=False)
    monkeypatch.delenv("PYTHONPATH", raising=False)  # only what is installed
    shutil.copytree(PROJECT, pytester.path, dirs_exist_ok=True)
    return pytester


def test_a_user_suite_gets_the_fixture_from_the_entry_point(user_project):
    # --strict-markers: the plugin registers its marker
    result = user_project.runpytest_subprocess("-p", "no:cacheprovider", "--strict-markers", timeout=120)
    result.assert_outcomes(passed=3)
    assert "ZENTOV_PAY_BASE_URL" not in os.environ


def test_the_plugin_is_inert_for_tests_that_do_not_ask(user_project):
    user_project.makepyfile(
        test_other="""
        import sys

        def test_nothing_started():
            assert "zentov_pay_sandbox.pytest_plugin" in sys.modules      # loaded through the entry point ...
            assert "zentov_pay_sandbox.sandbox" not in sys.modules        # ... without starting or importing the sandbox
            assert "flask" not in sys.modules
        """
    )
    result = user_project.runpytest_subprocess("-p", "no:cacheprovider", "test_other.py", timeout=120)
    result.assert_outcomes(passed=1)
