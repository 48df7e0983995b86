"""The wheel: its tag, the extension and the stubs, and no source or build
files nor the sandbox (a distribution of its own).

Usage: python check_wheel_contents.py WHEEL"""
import sys, zipfile
wheel = sys.argv[1]
names = set(zipfile.ZipFile(wheel).namelist())
problems = []
if "-cp312-abi3-" not in wheel.rsplit("/", 1)[-1]:
    problems.append("tag is not cp312-abi3")
for n in ("zentov_pay.abi3.so", "zentov_pay-stubs/__init__.pyi"):
    if n not in names:
        problems.append(f"missing: {n}")
problems += [f"unexpected: {n}" for n in sorted(names) if n.startswith(("src/", "tests/", "build/", "zentov_pay_sandbox/"))]
print("\n".join(sorted(names)))
print("\n".join(problems) or "contents OK")
sys.exit(1 if problems else 0)
