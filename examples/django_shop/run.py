#!/usr/bin/env python3
"""The example shop and the local payment stand-in, with one command.

    python examples/django_shop/run.py            # then open the shop URL it prints

It starts the Zentov Pay sandbox on a free 127.0.0.1 port with its own database,
writes auth_key.py (the sandbox's demo keys) into the shop's WORKING_SPACE, sets
ZENTOV_PAY_BASE_URL, migrates the shop's database and serves the shop with
Django's threaded development server on 127.0.0.1. Everything lives in a
temporary folder that is removed on exit, unless --data-dir names one to keep.
Stop with Ctrl+C (or SIGTERM).
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=8000, help="port of the shop (default 8000; 0 picks a free one)")
    parser.add_argument("--sandbox-port", type=int, default=0, help="port of the stand-in (default: a free one)")
    parser.add_argument("--data-dir", help="keep the databases and auth_key.py here (default: a temporary folder)")
    args = parser.parse_args(argv)

    from zentov_pay_sandbox import PortInUseError, Sandbox

    data_dir = Path(args.data_dir).resolve() if args.data_dir else Path(tempfile.mkdtemp(prefix="zentov-shop-"))
    data_dir.mkdir(parents=True, exist_ok=True)
    try:
        sandbox = Sandbox(db=data_dir / "sandbox.sqlite3", port=args.sandbox_port, fast_retries=True).start()
    except PortInUseError as exc:
        print(f"run.py: {exc.strerror}", file=sys.stderr)
        return 1
    server = None
    try:
        sandbox.write_auth_key(data_dir)  # the shop's WORKING_SPACE: Client() reads it from there
        os.environ["ZENTOV_PAY_BASE_URL"] = sandbox.base_url
        os.environ["SHOP_DATA_DIR"] = str(data_dir)
        os.environ["ZENTOV_WORKING_SPACE"] = str(data_dir)
        os.environ.setdefault("DJANGO_SETTINGS_MODULE", "shop_site.settings")
        sys.path.insert(0, str(HERE))

        import django
        from django.core.management import call_command
        from django.core.servers.basehttp import ThreadedWSGIServer, WSGIRequestHandler
        from django.core.wsgi import get_wsgi_application

        # Listen first: the port goes into the notify URL the settings give the service.
        try:
            server = ThreadedWSGIServer(("127.0.0.1", args.port), WSGIRequestHandler)
        except OSError as exc:
            print(f"run.py: cannot listen on 127.0.0.1:{args.port}: {exc.strerror or exc}", file=sys.stderr)
            return 1
        os.environ["SHOP_URL"] = f"http://127.0.0.1:{server.server_address[1]}"
        django.setup()
        call_command("migrate", verbosity=0, interactive=False)
        server.set_app(get_wsgi_application())
        print(f"Shop running at {os.environ['SHOP_URL']}/")
        print(f"Payment stand-in at {sandbox.base_url} (ZENTOV_PAY_BASE_URL)")
        print(f"Stand-in dashboard at {sandbox.dashboard_url}")
        print(f"Data in {data_dir}")
        print("Press Ctrl+C to stop.", flush=True)

        signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
        try:
            server.serve_forever(poll_interval=0.2)
        except KeyboardInterrupt:
            pass
    finally:
        if server is not None:
            server.server_close()
        sandbox.stop()
        if not args.data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
