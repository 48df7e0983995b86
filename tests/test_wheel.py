"""The built wheel: one cp312-abi3 file that keeps to the 3.12 stable ABI and
holds the module, its stubs and metadata only; once repaired by auditwheel,
a manylinux wheel carries its own libcrypto and nothing else, and a
musllinux wheel nothing else at all (libcrypto and libc++ are linked into its
module). Run on the repaired wheels (scripts/run-tests.sh,
scripts/wheel-aarch64.sh, scripts/wheel-musllinux.sh) and on the wheel built
from the sdist (scripts/check-sdist.sh): ZENTOV_PAY_WHEEL names it."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import zentov_pay
from signature import sign

WHEEL = os.environ.get("ZENTOV_PAY_WHEEL")
needs_wheel = pytest.mark.skipif(not WHEEL, reason="ZENTOV_PAY_WHEEL names no wheel (the test script sets it)")
LIBS = Path(zentov_pay.__file__).parent / "zentov_pay.libs"
needs_repaired = pytest.mark.skipif(
    not LIBS.is_dir(), reason="no zentov_pay.libs/ beside the installed zentov_pay: not a repaired manylinux wheel"
)


# The platform tag auditwheel gives a wheel it repaired.
REPAIRED_TAG = re.compile(r"((?:many|musl)linux_\d+_\d+_\w+)\.whl$")
needs_musllinux_wheel = pytest.mark.skipif(
    not WHEEL or "musllinux" not in WHEEL, reason="ZENTOV_PAY_WHEEL names no musllinux wheel"
)


def tool(name: str) -> str:
    path = shutil.which(name, path=os.path.dirname(sys.executable)) or shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def test_extension_is_abi3():
    assert Path(zentov_pay.__file__).name == "zentov_pay.abi3.so"


@needs_wheel
def test_wheel_tag_and_abi3audit():
    wheel = Path(WHEEL)
    assert "-cp312-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    assert "zentov_pay.abi3.so" in names
    audit = tool("abi3audit")
    proc = subprocess.run([audit, "--strict", "--report", str(wheel)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@needs_wheel
def test_wheel_holds_only_the_module_its_libraries_stubs_and_metadata():
    wheel = Path(WHEEL)
    version = zentov_pay.__version__
    allowed = [
        re.escape("zentov_pay.abi3.so"),
        re.escape("zentov_pay-stubs/__init__.pyi"),
        rf"zentov_pay-{re.escape(version)}\.dist-info/[^/]+",
        rf"zentov_pay-{re.escape(version)}\.dist-info/sboms/[^/]+\.json",
        rf"zentov_pay-{re.escape(version)}\.dist-info/licenses/LICENSE",
    ]
    if "manylinux" in wheel.name:
        allowed.append(r"zentov_pay\.libs/libcrypto-[0-9a-f]+\.so\.3")
    with zipfile.ZipFile(wheel) as zf:
        names = [n for n in zf.namelist() if not n.endswith("/")]
    stray = [n for n in names if not any(re.fullmatch(p, n) for p in allowed)]
    assert stray == []
    assert "zentov_pay-stubs/__init__.pyi" in names
    assert f"zentov_pay-{version}.dist-info/licenses/LICENSE" in names  # the licence travels with the wheel
    if "manylinux" in wheel.name:
        assert any(n.startswith("zentov_pay.libs/libcrypto-") for n in names)


@needs_wheel
def test_repaired_wheel_passes_auditwheel_show():
    wheel = Path(WHEEL)
    tag = REPAIRED_TAG.search(wheel.name)
    if tag is None:
        pytest.skip(f"{wheel.name} is not a repaired wheel")
    platform = tag.group(1)
    proc = subprocess.run([tool("auditwheel"), "show", str(wheel)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f'"{platform}"' in " ".join(proc.stdout.split())


@needs_repaired
def test_module_maps_the_vendored_libcrypto_only():
    # A fresh interpreter that never loads ssl or hashlib, which map the
    # system's libcrypto for Python's own use.
    signature = sign("{}", "sk")
    code = (
        "import sys, zentov_pay\n"
        f"zentov_pay.Client('ck', 'sk').verify_callback('{{}}', '{signature}')\n"
        "if 'ssl' in sys.modules or '_hashlib' in sys.modules: raise SystemExit('ssl or _hashlib was imported')\n"
        "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libcrypto' in l})))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
    assert proc.returncode == 0, proc.stderr
    mapped = proc.stdout.split()
    assert mapped, "no libcrypto mapped after import zentov_pay"
    assert all(Path(m).parent == LIBS.resolve() for m in mapped), mapped


@needs_musllinux_wheel
def test_musllinux_module_maps_no_libcrypto():
    # libcrypto is linked into the musllinux module: any libcrypto mapped
    # after a signature check would be one the wheel does not carry.
    signature = sign("{}", "sk")
    code = (
        "import sys, zentov_pay\n"
        f"zentov_pay.Client('ck', 'sk').verify_callback('{{}}', '{signature}')\n"
        "if 'ssl' in sys.modules or '_hashlib' in sys.modules: raise SystemExit('ssl or _hashlib was imported')\n"
        "print(zentov_pay.__file__)\n"
        "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libcrypto' in l})))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
    assert proc.returncode == 0, proc.stderr
    module, *mapped = proc.stdout.split()
    assert Path(module) == Path(zentov_pay.__file__)
    assert mapped == []
