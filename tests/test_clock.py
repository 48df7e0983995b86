"""The request clock, under libfaketime in a subprocess."""

import os
import subprocess
import sys
import textwrap

import pytest

# libfaketime built for this interpreter's C library: the one
# ZENTOV_LIBFAKETIME names (scripts/wheel-musllinux.sh builds one for musl),
# else Debian's (/usr/lib/<multiarch>/faketime/, the multiarch naming the C
# library: x86_64-linux-gnu) or, on musl, Alpine's (/usr/lib/faketime/). A
# build for the other C library cannot be preloaded: it is never looked for.
MULTIARCH = getattr(sys.implementation, "_multiarch", "")
CANDIDATES = [f"/usr/lib/{MULTIARCH}/faketime/libfaketime.so.1"]
if MULTIARCH.endswith("-musl"):
    CANDIDATES.append("/usr/lib/faketime/libfaketime.so.1")
LIBFAKETIME = os.environ.get("ZENTOV_LIBFAKETIME") or next((p for p in CANDIDATES if os.path.exists(p)), None)
pytestmark = pytest.mark.skipif(LIBFAKETIME is None, reason=f"libfaketime is not installed: none of {CANDIDATES}")

SCRIPT = textwrap.dedent(
    """
    import sys, zentov_pay
    client = zentov_pay.Client("ck", "sk")
    try:
        client.{call}
    except BaseException as e:
        print(type(e).__name__, "|", e, "|", isinstance(e, Exception))
    """
)


def run_at(when: str, call: str, base_url: str) -> str:
    assert os.path.exists(LIBFAKETIME), f"ZENTOV_LIBFAKETIME names no file: {LIBFAKETIME}"
    # A time without "@" is a stopped clock: every reading gives exactly it.
    env = dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME=when, FAKETIME_DONT_FAKE_MONOTONIC="1",
               ZENTOV_PAY_BASE_URL=base_url)
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(call=call)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize(
    "when, timestamp",
    [("1970-01-01 00:00:00.999", "0"), ("2023-11-14 22:13:20.5", "1700000000")],
)
def test_whole_seconds(service, when, timestamp):
    run_at(when, 'create_payment(1, "CNY", "r", "n")', service.base_url)
    fields = dict(pair.split("=", 1) for pair in service.last.body.decode().split("&"))
    assert fields["timestamp"] == timestamp


@pytest.mark.parametrize("call", ['create_payment(1, "CNY", "r", "n")', 'query_order("A1")'])
def test_clock_before_epoch_panics_before_any_request(service, call):
    out = run_at("1969-12-31 23:59:00", call, service.base_url)
    name, message, is_exception = (part.strip() for part in out.split("|"))
    assert name == "PanicException"
    assert is_exception == "False"
    assert message == "system clock is set before the Unix epoch (by 60.000000 s)"
    assert service.requests == []
