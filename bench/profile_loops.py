"""Bounded loops for valgrind --tool=callgrind (see callgrind_profile.py).

    python profile_loops.py SCENARIO N

runs one scenario N times after one warm-up call. Scenarios:

  verify225 / verify4k            Client.verify_callback
  pyverify225 / pyverify4k        pure.py's verify_callback
  build_create / build_query      the module's create_payment / query_order
                                  with urlopen replaced by a raiser
  pybuild_create / pybuild_query  the same through pure.py
  reply_create / reply_query      the module's whole call with urlopen
                                  replaced by a fixed 200 reply (no network)
  bare_reply_create / bare_reply_query
                                  Request + the replaced urlopen + getcode()
                                  + read() of the module's own requests
                                  (captured, replayed in turn): what a bare
                                  urlopen call does around the same reply
  net_reply_create, net_bare_reply_create, net_reply_query, net_bare_reply_query
                                  the same over real round trips to server.py
                                  (its own process, not traced)
  noop                            the loop alone (to subtract)

Per-call instruction counts come from running N1 and N2 iterations and
dividing the difference by N2 - N1, which cancels start-up and import."""

from __future__ import annotations

import os
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
if os.environ.get("ZENTOV_PAY_MODULE_DIR"):  # an unstripped build, for symbol names
    sys.path.insert(0, os.environ["ZENTOV_PAY_MODULE_DIR"])

import payloads as P  # noqa: E402
import pure  # noqa: E402

import zentov_pay  # noqa: E402


class Stop(Exception):
    pass


def _raise_stop(request, *args, **kwargs):
    raise Stop




_REAL_URLOPEN = urllib.request.urlopen
_SERVERS: list = []


def scenario(name: str):
    os.environ.setdefault("ZENTOV_PAY_BASE_URL", "http://127.0.0.1:9")
    mod = zentov_pay.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    py = pure.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    a, kw = P.PAYMENT_ARGS, P.PAYMENT_KWARGS
    if name.startswith(("verify", "pyverify")):
        body = P.CALLBACKS["225B" if name.endswith("225") else "4KB"]
        sig = P.sign(body)
        f = (mod if name.startswith("verify") else py).verify_callback
        return lambda: f(body, sig)
    if name.startswith(("build", "pybuild")):
        urllib.request.urlopen = _raise_stop
        c = mod if name.startswith("build") else py
        if name.endswith("create"):
            def run():
                try:
                    c.create_payment(*a, **kw)
                except Stop:
                    pass
        else:
            def run():
                try:
                    c.query_order(P.ORDER_ID)
                except Stop:
                    pass
        return run
    if name.startswith("reply"):
        urllib.request.urlopen = P.canned_urlopen
        if name.endswith("create"):
            return lambda: mod.create_payment(*a, **kw)
        return lambda: mod.query_order(P.ORDER_ID)
    if name.startswith("bare_reply"):
        # The module's own requests, captured once and replayed in turn: 256
        # distinct URLs, more than urllib.parse.urlsplit's cache (128) holds,
        # so each is new to urllib as the module's are.
        seen = []
        catch = lambda req, *x, **y: (seen.append(req), _raise_stop(req))[1]  # noqa: E731
        urllib.request.urlopen = catch
        for _ in range(256):
            try:
                mod.create_payment(*a, **kw) if name.endswith("create") else mod.query_order(P.ORDER_ID)
            except Stop:
                pass
        urllib.request.urlopen = P.canned_urlopen
        pool = [(r.full_url, r.data, r.get_method()) for r in seen]
        Request = urllib.request.Request
        cursor = [0]

        def bare():
            i = cursor[0] = (cursor[0] + 1) % len(pool)
            url, data, method = pool[i]
            req = Request(url, data)
            req.method = method
            resp = urllib.request.urlopen(req)
            resp.getcode()
            return resp.read()
        return bare
    if name.startswith("net_"):
        # Real round trips to server.py (a separate process, not traced).
        import subprocess
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"), "--max-requests", "100000",
                                   "--max-seconds", "600"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        _SERVERS.append(server)
        os.environ["ZENTOV_PAY_BASE_URL"] = f"http://127.0.0.1:{int(server.stdout.readline())}"
        inner = scenario(name[4:])
        urllib.request.urlopen = _REAL_URLOPEN
        return inner
    if name == "noop":
        return lambda: None
    raise SystemExit(f"unknown scenario {name}")


def main(argv: list[str]) -> int:
    run = scenario(argv[1])
    n = int(argv[2])
    run()
    for _ in range(n):
        run()
    for server in _SERVERS:
        server.stdin.close()
        server.wait()
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv))
