"""Where pip took each distribution from (its --report): ours from the local
index as the wheels in dist/, nothing built from an sdist, and the stand-in
installed only when asked for.

Usage: python check_install_report.py REPORT INDEX_URL DIST_DIR NAMES [NOT_NAMES]
(NAMES: those of ours the run installs, NOT_NAMES those it must not; comma-separated)"""

import json
import sys
from pathlib import Path

report, index, dist = json.loads(Path(sys.argv[1]).read_text()), sys.argv[2], Path(sys.argv[3])
expected = set(sys.argv[4].split(","))
absent = set(sys.argv[5].split(",")) if len(sys.argv) > 5 else set()
ours = {w.name.split("-")[0].replace("_", "-"): w.name for w in dist.glob("*.whl")}  # zentov-pay, ...
installed = {item["metadata"]["name"].replace("_", "-").lower(): item["download_info"]["url"]
             for item in report["install"]}
problems = []
for name, url in sorted(installed.items()):
    if not url.split("#")[0].endswith(".whl"):
        problems.append(f"{name} was built from {url}, not installed from a wheel")
for name in sorted(expected):
    url = installed.get(name, "")
    if not (url.startswith(index.rsplit("/simple/", 1)[0] + "/") and url.split("#")[0].endswith("/" + ours[name])):
        problems.append(f"{name} came from {url or 'nowhere'}, not {ours[name]} on the local index")
for name in sorted(absent & set(installed)):
    problems.append(f"{name} was installed, unasked")
for name in sorted(installed):
    print(f"   {name:22} {installed[name].split('#')[0]}")
print("\n".join(problems) or "   each from a wheel; ours from the local index")
sys.exit(1 if problems else 0)
