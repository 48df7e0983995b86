"""Instruction counts and call-graph profiles under valgrind --tool=callgrind.

    .venv-3.12/bin/python bench/callgrind_profile.py                 # build, count, annotate (about 5 minutes)
    .venv-3.12/bin/python bench/callgrind_profile.py --no-build      # reuse the last build
    .venv-3.12/bin/python bench/callgrind_profile.py --scenarios verify225,pyverify225

1. Builds the module from the current tree with symbols (Release flags, as
   the wheel, plus -g) into --build-dir (default /tmp/zentov-profile-build):
   nothing in the repository is written.
2. For every scenario of profile_loops.py, runs callgrind twice (N1 and N2
   iterations, kept as <scenario>.n1.out and <scenario>.n2.out in --out-dir,
   default /tmp/zentov-profile) and prints instructions per call =
   (I(N2) - I(N1)) / (N2 - N1): repeatable on a noisy machine, unlike times.
   Pairs give instruction ratios (pure Python / module).
3. For the module's scenarios, records one profile that collects only
   inside the module's entry point (--toggle-collect), <scenario>.entry.out,
   and writes callgrind_annotate's inclusive and self listings of it to
   <scenario>.txt.

Caveat: valgrind hides SHA extensions (SHA-NI) from OpenSSL, so SHA-256
costs more instructions under callgrind than it does natively; both sides
use OpenSSL's SHA-256, so ratios are affected alike. bench/cpp/hot_paths.cpp
gives native times of the C++ pieces."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SCENARIOS = [
    "noop",
    "verify225", "pyverify225", "verify4k", "pyverify4k",
    "build_create", "pybuild_create", "build_query", "pybuild_query",
    "reply_create", "bare_reply_create", "reply_query", "bare_reply_query",
    "net_reply_create", "net_bare_reply_create", "net_reply_query", "net_bare_reply_query",
]
PAIRS = [("pyverify225", "verify225"), ("pyverify4k", "verify4k"), ("pybuild_create", "build_create"),
         ("pybuild_query", "build_query"), ("reply_create", "bare_reply_create"),
         ("reply_query", "bare_reply_query"), ("net_reply_create", "net_bare_reply_create"),
         ("net_reply_query", "net_bare_reply_query")]
# The method entry points exactly: a pattern that also matched their inner
# lambdas would toggle collection off again on entering them.
_SIG = "(_object*, _object* const*, long, _object*)"
ENTRY = {
    "verify225": "zentov::py::Client_verify_callback" + _SIG,
    "verify4k": "zentov::py::Client_verify_callback" + _SIG,
    "build_create": "zentov::py::Client_create_payment" + _SIG,
    "build_query": "zentov::py::Client_query_order" + _SIG,
    "reply_create": "zentov::py::Client_create_payment" + _SIG,
    "reply_query": "zentov::py::Client_query_order" + _SIG,
    "net_reply_create": "zentov::py::Client_create_payment" + _SIG,
    "net_reply_query": "zentov::py::Client_query_order" + _SIG,
}


def build(build_dir: str) -> None:
    venv_bin = os.path.dirname(sys.executable)
    cmake = os.path.join(venv_bin, "cmake")
    ninja = os.path.join(venv_bin, "ninja")
    cfg = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=-g",
           f"-DPython_EXECUTABLE={sys.executable}"]
    if os.path.exists(ninja):
        cfg += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build_dir], check=True)


def callgrind(out_file: str, scenario: str, n: int, build_dir: str, extra: list[str] = ()) -> int:
    env = dict(os.environ, ZENTOV_PAY_MODULE_DIR=build_dir, PYTHONHASHSEED="0")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *extra,
           sys.executable, os.path.join(HERE, "profile_loops.py"), scenario, str(n)]
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out_file}")


def short_name(line: str) -> str:
    """Trims nlohmann's and the standard library's template arguments."""
    out, depth = [], 0
    for ch in line:
        if ch == "<":
            depth += 1
            if depth == 1:
                out.append("<…>")
            continue
        if ch == ">" and depth:
            depth -= 1
            continue
        if depth == 0:
            out.append(ch)
    return re.sub(r"/tmp/python-build[^:]*/Python-[0-9.]+/", "cpython/", "".join(out))


def annotate(out_file: str, dest: str, calls: int) -> None:
    with open(dest, "w") as f:
        for inclusive in ("yes", "no"):
            text = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=99.5",
                                   "--auto=no", out_file], check=True, capture_output=True, text=True).stdout
            f.write(f"==== {'inclusive' if inclusive == 'yes' else 'self'} "
                    f"(instructions for {calls} calls; divide by {calls} for one call)\n")
            for line in text.splitlines():
                f.write(short_name(line) + "\n")
            f.write("\n")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default="/tmp/zentov-profile-build")
    ap.add_argument("--out-dir", default="/tmp/zentov-profile")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--n1", type=int, default=500)
    ap.add_argument("--n2", type=int, default=2500)
    args = ap.parse_args()
    if not args.no_build:
        build(args.build_dir)
    os.makedirs(args.out_dir, exist_ok=True)
    names = args.scenarios.split(",")
    per_call: dict[str, float] = {}
    for name in names:
        i1 = callgrind(os.path.join(args.out_dir, f"{name}.n1.out"), name, args.n1, args.build_dir)
        i2 = callgrind(os.path.join(args.out_dir, f"{name}.n2.out"), name, args.n2, args.build_dir)
        per_call[name] = (i2 - i1) / (args.n2 - args.n1)
        print(f"{name:20s} {per_call[name]:12,.0f} instructions per call", flush=True)
    noop = per_call.get("noop", 0.0)
    print("\nPairs (loop overhead of the noop scenario subtracted from both):")
    for a, b in PAIRS:
        if a in per_call and b in per_call:
            print(f"  {a} / {b}: {(per_call[a] - noop) / (per_call[b] - noop):.2f}"
                  f"  ({per_call[a] - noop:,.0f} / {per_call[b] - noop:,.0f})")
    for name in names:
        if name in ENTRY:
            out = os.path.join(args.out_dir, f"{name}.entry.out")
            callgrind(out, name, args.n2, args.build_dir, [f"--toggle-collect={ENTRY[name]}"])
            annotate(out, os.path.join(args.out_dir, f"{name}.txt"), args.n2 + 1)
    print(f"\nAnnotated profiles (inside the module's entry point only): {args.out_dir}/*.txt")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
