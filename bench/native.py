"""Native times of the module's C++ pieces (bench/cpp/hot_paths.cpp).

    .venv-3.12/bin/python bench/native.py [--no-build] [--rounds 21]

Builds the core library from the current tree (Release, as the wheel) into
--build-dir (default /tmp/zentov-profile-build, shared with callgrind_profile.py),
compiles hot_paths.cpp against it, writes the payloads and runs it. Nothing
in the repository is written."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import payloads  # noqa: E402
import callgrind_profile as prof  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default="/tmp/zentov-profile-build")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--rounds", type=int, default=21)
    args = ap.parse_args()
    if not args.no_build:
        prof.build(args.build_dir)
    exe = os.path.join(args.build_dir, "hot_paths")
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-g", "-I", os.path.join(ROOT, "src"),
                    os.path.join(HERE, "cpp", "hot_paths.cpp"), os.path.join(args.build_dir, "libzentov_core.a"),
                    "-lcrypto", "-o", exe], check=True)
    data = os.path.join(args.build_dir, "payloads")
    payloads.main(["payloads.py", data])
    return subprocess.run([exe, data, str(args.rounds)]).returncode


if __name__ == "__main__":
    raise SystemExit(main())
