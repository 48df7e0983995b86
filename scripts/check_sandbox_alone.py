"""The sandbox installed WITHOUT the zentov_pay module: `zentov-sandbox`
serves its pages, and the demo, which needs the module, says so and exits 2.

Usage: python check_sandbox_alone.py   (the venv's python, run outside the source tree)"""
import importlib.util
import os
import re
import signal
import subprocess
import sys
import urllib.request

assert importlib.util.find_spec("zentov_pay") is None, "zentov_pay is installed: this check needs a venv without it"
script = os.path.join(os.path.dirname(sys.executable), "zentov-sandbox")

server = subprocess.Popen(
    [script, "--port", "0", "--db", ":memory:", "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
)
try:
    lines = []
    for line in server.stdout:
        lines.append(line)
        if line.startswith("Press Ctrl+C") or len(lines) > 40:
            break
    found = re.search(r"running at (http://127\.0\.0\.1:\d+)", "".join(lines))
    assert found, "no address printed:\n" + "".join(lines)
    with urllib.request.urlopen(found.group(1) + "/_sandbox/dashboard", timeout=10) as reply:
        page = reply.read().decode()
        assert reply.status == 200 and "<html" in page.lower(), (reply.status, page[:200])
    print(f"served {found.group(1)}/_sandbox/dashboard: HTTP {reply.status}, {len(page)} characters")
finally:
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=10)

demo = subprocess.run([script, "demo"], capture_output=True, text=True, timeout=60)
assert demo.returncode == 2 and "cannot import the zentov_pay module" in demo.stdout + demo.stderr, demo
print("demo without the module:", (demo.stdout + demo.stderr).strip())
