"""The built wheel: one cp312-abi3 file that keeps to the 3.12 stable ABI."""

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import zentov_pay

WHEEL = os.environ.get("ZENTOV_PAY_WHEEL")


def test_extension_is_abi3():
    assert Path(zentov_pay.__file__).name == "zentov_pay.abi3.so"


@pytest.mark.skipif(not WHEEL, reason="ZENTOV_PAY_WHEEL names no wheel (the test script sets it)")
def test_wheel_tag_and_abi3audit():
    wheel = Path(WHEEL)
    assert wheel.name.endswith("-cp312-abi3-linux_x86_64.whl") or "-cp312-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    assert "zentov_pay.abi3.so" in names
    audit = shutil.which("abi3audit", path=os.path.dirname(sys.executable)) or shutil.which("abi3audit")
    if audit is None:
        pytest.skip("abi3audit is not installed")
    proc = subprocess.run([audit, "--strict", "--report", str(wheel)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
