"""A PEP 503 "simple" package index of the given files, served on 127.0.0.1.

Writes ROOT/simple/index.html and one page per project (its files linked with
their sha256 and Requires-Python), serves ROOT on a free 127.0.0.1 port, prints
`index at http://127.0.0.1:PORT/simple/` and logs each request's path to
ROOT/requests.log, until SIGTERM.

Usage: python simple_index.py ROOT FILE...   (wheels and sdists)"""

import email.parser
import hashlib
import html
import re
import shutil
import signal
import sys
import tarfile
import threading
import zipfile
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def project_of(path: Path) -> str:
    """The PEP 503 normalised project name of a wheel or sdist file."""
    name = path.name.split("-", 1)[0]
    return re.sub(r"[-_.]+", "-", name).lower()


def metadata_of(path: Path) -> dict[str, str]:
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as zf:
            text = zf.read(next(n for n in zf.namelist() if n.endswith(".dist-info/METADATA"))).decode()
    else:
        with tarfile.open(path) as tf:
            member = next(m for m in tf.getmembers() if m.name.count("/") == 1 and m.name.endswith("/PKG-INFO"))
            text = tf.extractfile(member).read().decode()
    return dict(email.parser.Parser().parsestr(text, headersonly=True).items())


def write_index(root: Path, files: list[Path]) -> None:
    simple = root / "simple"
    projects: dict[str, list[Path]] = {}
    for f in files:
        projects.setdefault(project_of(f), []).append(f)
    for project, members in projects.items():
        folder = simple / project
        folder.mkdir(parents=True)
        links = []
        for f in sorted(members):
            shutil.copy2(f, folder / f.name)
            digest = hashlib.sha256(f.read_bytes()).hexdigest()
            requires = metadata_of(f).get("Requires-Python", "")
            attr = f' data-requires-python="{html.escape(requires)}"' if requires else ""
            links.append(f'<a href="{f.name}#sha256={digest}"{attr}>{f.name}</a><br>')
        (folder / "index.html").write_text(
            f"<!DOCTYPE html>\n<html><body>\n<h1>Links for {project}</h1>\n" + "\n".join(links) + "\n</body></html>\n")
    (simple / "index.html").write_text(
        "<!DOCTYPE html>\n<html><body>\n"
        + "\n".join(f'<a href="{p}/">{p}</a><br>' for p in sorted(projects)) + "\n</body></html>\n")


class Handler(SimpleHTTPRequestHandler):
    log_file = None

    def log_message(self, format, *args):  # one line per request, to the log file only
        with open(self.log_file, "a") as log:
            log.write(f"{self.command} {self.path} {args[1] if len(args) > 1 else ''}\n")


def main() -> None:
    root, files = Path(sys.argv[1]), [Path(f) for f in sys.argv[2:]]
    write_index(root, files)
    Handler.log_file = root / "requests.log"
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(Handler, directory=str(root)))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"index at http://127.0.0.1:{server.server_address[1]}/simple/", flush=True)
    with server:
        server.serve_forever()


if __name__ == "__main__":
    main()
