"""The sdist holds every file of the source tree that a build or the tests
need, and no build debris.

Usage: python check_sdist_contents.py SDIST EXPECTED_FILES_LIST"""
import sys, tarfile
sdist, expected_list = sys.argv[1], sys.argv[2]
with tarfile.open(sdist) as tf:
    names = {m.name.split("/", 1)[1] for m in tf.getmembers() if m.isfile() and "/" in m.name}
expected = {line for line in open(expected_list).read().splitlines() if line}
required = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md",
            "zentov_pay-stubs/__init__.pyi", "tests/conftest.py"}
problems = [f"missing: {n}" for n in sorted((expected | required) - names)]
if not any(n.startswith("src/") and n.endswith(".cpp") for n in names):
    problems.append("missing: the C++ sources under src/")
# The repository's other distributions have sdists of their own.
debris = ("build", "dist/", ".venv", ".git/", ".pytest_cache/", ".hypothesis/", "zentov-pay-sandbox/", "zentov-pay-django/")
problems += [f"debris: {n}" for n in sorted(names)
             if n.startswith(debris) or "__pycache__/" in n or n.endswith((".so", ".pyc", ".whl", "CMakeCache.txt"))]
print(f"{len(names)} files in {sdist.rsplit('/', 1)[-1]}, {len(expected)} expected from the source tree")
print("\n".join(problems) or "contents OK")
sys.exit(1 if problems else 0)
