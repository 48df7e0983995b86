"""What a release uploads, checked before it is: each wheel's contents against
the source tree, the metadata PyPI shows, and the wheels built from the sdists.

  - every wheel holds its package's files from the source tree (modules,
    migrations, templates, py.typed; a .po as its compiled .mo) and nothing
    else but its .dist-info: no tests, no build leftovers, no bytecode;
  - the module's wheel holds the abi3 module, the stubs and its libcrypto;
  - the metadata: one version for the three, the MIT licence with its text,
    the project URLs, every classifier one PyPI knows (trove-classifiers),
    the app's requirement of the module and its `testing` extra, the
    stand-in's command and pytest plugin, and a CHANGELOG.md entry for it;
  - a wheel built from each pure-Python sdist holds what the wheel in dist/ holds.

Usage: python check_artefacts.py REPO DIST_DIR SDIST_DIR FROM_SDIST_DIR
(the tools venv's python: it needs trove-classifiers and packaging)"""

import email.message
import email.parser
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path, PurePosixPath

from packaging.requirements import Requirement
from packaging.version import Version
from trove_classifiers import classifiers as KNOWN_CLASSIFIERS

REPO, DIST, SDISTS, FROM_SDIST = (Path(a) for a in sys.argv[1:5])
PURE = {  # distribution -> (its folder, its package)
    "zentov_pay_sandbox": ("zentov-pay-sandbox", "zentov_pay_sandbox"),
    "zentov_pay_django": ("zentov-pay-django", "zentov_pay_django"),
}
LEFTOVERS = re.compile(r"(^|/)(tests?|build|__pycache__|\.[^/]+)/|\.(pyc|pyo|o|a|orig|rej|egg-info)$|~$|(^|/)conftest\.py$"
                       r"|CMake|\.sqlite3")
problems: list[str] = []


def fail(where: str, what: str) -> None:
    problems.append(f"{where}: {what}")


def wheel_files(wheel: Path) -> set[str]:
    with zipfile.ZipFile(wheel) as zf:
        return {n for n in zf.namelist() if not n.endswith("/")}


def wheel_metadata(wheel: Path) -> email.message.Message:
    with zipfile.ZipFile(wheel) as zf:
        name = next(n for n in zf.namelist() if n.endswith(".dist-info/METADATA"))
        return email.parser.Parser().parsestr(zf.read(name).decode())


def source_files(folder: str, *, untracked: bool) -> set[str]:
    """The files of a package folder, relative to its parent folder: git's tracked
    ones (and the untracked ones not ignored, when asked), else every file."""
    base = REPO / folder
    try:
        listed = subprocess.run(["git", "-C", str(base), "ls-files", "-c", *(["-o", "--exclude-standard"] if untracked else [])],
                                capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = [str(p.relative_to(base)) for p in base.rglob("*") if p.is_file()]
    return {f"{base.name}/{f}" for f in listed
            if (base / f).is_file() and "__pycache__/" not in f and not f.endswith((".pyc", ".pyo"))}


def shipped_form(name: str) -> str:
    """What a wheel must hold for a source file: a translation catalogue compiled, the rest as it is."""
    return name[:-3] + ".mo" if name.endswith(".po") else name


def check_pure_wheel(wheel: Path, dist: str) -> None:
    folder, package = PURE[dist]
    files = wheel_files(wheel)
    content = {f for f in files if not f.split("/", 1)[0].endswith(".dist-info")}
    required = {shipped_form(f) for f in source_files(f"{folder}/{package}", untracked=False)}
    allowed = {g for f in source_files(f"{folder}/{package}", untracked=True) for g in (f, shipped_form(f))} | required
    for f in sorted(required - content):
        fail(wheel.name, f"missing {f} (in the source tree, not in the wheel: package data or a package not listed?)")
    for f in sorted(content - allowed):
        fail(wheel.name, f"holds {f}, which is not in the source tree (a build leftover?)")
    for f in (f"{package}/py.typed",):
        if f not in content:
            fail(wheel.name, f"no {f}")
    if dist == "zentov_pay_django":
        for part in ("migrations/0001_initial.py", "templates/zentov_pay_django/", "templatetags/zentov_pay.py",
                     "management/commands/zentov_pay_sync.py"):
            if not any(f.startswith(f"{package}/{part}") for f in content):
                fail(wheel.name, f"nothing under {package}/{part}")
    if dist == "zentov_pay_sandbox":
        if not any(f.startswith(f"{package}/templates/") for f in content):
            fail(wheel.name, "no templates")
        with zipfile.ZipFile(wheel) as zf:
            entry_points = zf.read(next(n for n in files if n.endswith(".dist-info/entry_points.txt"))).decode()
        for line in ("zentov-sandbox = zentov_pay_sandbox.__main__:main", "zentov_sandbox = zentov_pay_sandbox.pytest_plugin"):
            if line not in entry_points:
                fail(wheel.name, f"entry point missing: {line}")


def check_module_wheel(wheel: Path) -> None:
    files = wheel_files(wheel)
    for pattern in (r"zentov_pay\.abi3\.so", r"zentov_pay-stubs/__init__\.pyi", r"zentov_pay\.libs/libcrypto-[0-9a-f]+\.so\.3"):
        if not any(re.fullmatch(pattern, f) for f in files):
            fail(wheel.name, f"nothing matches {pattern}")
    for f in sorted(files):
        if not f.startswith(("zentov_pay.abi3.so", "zentov_pay-stubs/", "zentov_pay.libs/", "zentov_pay-")):
            fail(wheel.name, f"holds {f}, which is neither the module, its stubs nor its libraries")


def check_metadata(wheel: Path) -> tuple[str, Version]:
    meta = wheel_metadata(wheel)
    name, version = meta["Name"], Version(meta["Version"])
    where = wheel.name
    if meta["License-Expression"] != "MIT":
        fail(where, f"License-Expression is {meta['License-Expression']!r}, not 'MIT'")
    licence = f"{wheel.name.split('-')[0]}-{meta['Version']}.dist-info/licenses/LICENSE"
    if licence not in wheel_files(wheel):
        fail(where, f"no {licence} (license-files)")
    if meta.get("Description-Content-Type") != "text/markdown" or len(meta.get_payload() or "") < 500:
        fail(where, "no Markdown long description (the README)")
    urls = dict(u.split(", ", 1) for u in meta.get_all("Project-URL", []))
    for label in ("Homepage", "Documentation", "Source", "Changelog", "Issues"):
        if not urls.get(label, "").startswith("https://"):
            fail(where, f"no Project-URL {label}")
    for c in meta.get_all("Classifier", []):
        if c not in KNOWN_CLASSIFIERS:
            fail(where, f"classifier unknown to PyPI: {c!r}")
    if meta["Requires-Python"] != ">=3.12":
        fail(where, f"Requires-Python is {meta['Requires-Python']!r}")
    requires = [Requirement(r) for r in meta.get_all("Requires-Dist", [])]
    extras = meta.get_all("Provides-Extra", [])
    if name == "zentov-pay-django":
        module = [r for r in requires if r.name == "zentov_pay" and r.marker is None]
        if not module or not module[0].specifier or not module[0].specifier.contains(version):
            fail(where, f"the app must require the module at its own version: {[str(r) for r in module]}")
        testing = {r.name for r in requires if r.marker is not None and r.marker.evaluate({"extra": "testing"})}
        if extras != ["testing"] or not {"zentov-pay-sandbox", "pytest", "pytest-django"} <= testing:
            fail(where, f"extras {extras}: a shop's `testing` extra should be the only one, with the stand-in, "
                        f"pytest and pytest-django ({sorted(testing)})")
    return name, version


def check_changelog(versions: set[Version]) -> None:
    text = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
    for v in versions:
        if not re.search(rf"^## \[{re.escape(str(v))}\] - \d{{4}}-\d{{2}}-\d{{2}}$", text, re.M):
            fail("CHANGELOG.md", f"no '## [{v}] - YYYY-MM-DD' entry")


def check_sdist(sdist: Path) -> None:
    with tarfile.open(sdist) as tf:
        names = {m.name.split("/", 1)[1] for m in tf.getmembers() if m.isfile() and "/" in m.name}
    for f in ("PKG-INFO", "pyproject.toml", "README.md", "LICENSE"):
        if f not in names:
            fail(sdist.name, f"missing {f}")
    for f in sorted(names):
        if re.search(r"(^|/)(__pycache__|\.pytest_cache|\.hypothesis|build|dist|\.venv[^/]*)/|\.(pyc|so|whl)$", f):
            fail(sdist.name, f"holds {f}")


wheels = sorted(DIST.glob("*.whl"))
dists = {w.name.split("-")[0]: w for w in wheels}
if set(dists) != {"zentov_pay", *PURE}:
    fail(str(DIST), f"expected one wheel of each of the three distributions, found {[w.name for w in wheels]}")
versions: set[Version] = set()
for dist, wheel in sorted(dists.items()):
    for f in sorted(wheel_files(wheel)):
        if LEFTOVERS.search(f):
            fail(wheel.name, f"holds {f}")
    check_module_wheel(wheel) if dist == "zentov_pay" else check_pure_wheel(wheel, dist)
    versions.add(check_metadata(wheel)[1])
    print(f"{wheel.name}: {len(wheel_files(wheel))} files")
if len(versions) != 1:
    fail("dist/", f"the three distributions name different versions: {sorted(map(str, versions))}")
check_changelog(versions)
for sdist in sorted(SDISTS.glob("*.tar.gz")):
    check_sdist(sdist)
    print(f"{sdist.name}: unpacked, holds PKG-INFO, pyproject.toml, README.md, LICENSE")
for dist in PURE:
    rebuilt = list(FROM_SDIST.glob(f"{dist}-*.whl"))
    if dist not in dists or len(rebuilt) != 1:
        fail(str(FROM_SDIST), f"no wheel of {dist} built from its sdist")
        continue
    differ = wheel_files(dists[dist]) ^ wheel_files(rebuilt[0])
    if differ:
        fail(rebuilt[0].name, f"built from the sdist, differs from dist/'s wheel in {sorted(differ)}")
    else:
        print(f"{rebuilt[0].name} built from its sdist: the same {len(wheel_files(rebuilt[0]))} files as dist/'s")
print("\n".join(problems) or "artefacts OK")
sys.exit(1 if problems else 0)
