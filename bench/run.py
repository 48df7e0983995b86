"""zentov_pay benchmarks: one command, one table of side-by-side ratios.

    .venv-3.12/bin/python bench/run.py            # everything, about a minute
    .venv-3.12/bin/python bench/run.py --quick    # fewer rounds, about 30 seconds
    .venv-3.12/bin/python bench/run.py --only verify,build --json out.json

Sections (all measured in this one run, each variant of a comparison timed
in the same rounds, in rotating order; see harness.py):

  verify   Client.verify_callback on a 225-byte and a 4096-byte callback,
           against the pure-Python verify in pure.py.
  build    create_payment / query_order with urllib.request.urlopen replaced
           by a function that raises at once: everything up to the network
           (arguments, timestamp, nonce, encoding, signing, URL, body,
           Request) in both the module and pure.py.
  whole    whole calls against server.py (own process, 127.0.0.1, reply at
           once, no keep-alive), against a bare urllib.request.urlopen of
           the identical requests: the module's own, captured beforehand
           and replayed in turn (and pure.py's whole call, for scale).
  import   `import zentov_pay` in fresh processes against importing what the
           pure-Python way needs.
  memory   bytes per Client and per result object (memory.py, fresh
           processes, 100,000 objects kept alive).

Verify and build report CPU time (with the wall-time ratio beside it): on
a shared 2-core machine the wall time of a CPU-bound loop mostly measures
the other processes. Whole calls report wall time (with the client's extra
CPU time beside it). Nothing here asserts a speed: it prints figures, and
marks the targets met or missed.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

if "--module-dir" in sys.argv:  # benchmark another build of the module (e.g. an experiment in /tmp)
    sys.path.insert(0, os.path.abspath(sys.argv[sys.argv.index("--module-dir") + 1]))

import harness as H  # noqa: E402
import payloads as P  # noqa: E402
import pure  # noqa: E402

import zentov_pay  # noqa: E402

TARGET_VERIFY = 4.4  # verify_callback calls/s over the pure-Python verify, 225-byte body
TARGET_WHOLE = 0.05  # whole-call overhead over a bare urlopen of the identical request


class Row:
    def __init__(self, section, name, mine, base, ratio, other="", target="", met=None):
        self.section, self.name, self.mine, self.base = section, name, mine, base
        self.ratio, self.other, self.target, self.met = ratio, other, target, met


SEC_VERIFY = "verify_callback — CPU time per call; other clock: wall-time ratio"
SEC_BUILD = "request building, urlopen raises at once — CPU time per call; other clock: wall-time ratio"
SEC_WHOLE = ("whole call against server.py on 127.0.0.1 — wall time per call; "
             "other clock: extra client CPU time per call")
SEC_IMPORT = "import, fresh process — time of the import statement; other: whole-process wall time minus `python -c pass`"
SEC_MEMORY = "memory per object — RSS growth per object over 100,000 kept alive [min–max of runs]"
SECTIONS = [SEC_VERIFY, SEC_BUILD, SEC_WHOLE, SEC_IMPORT, SEC_MEMORY]


ROWS: list[Row] = []
RESULTS: dict[str, object] = {}


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def series_dict(s: H.Series) -> dict:
    lo, hi = s.spread()
    return {"median": s.median, "p25": lo, "p75": hi, "n": len(s.samples)}


def ratio_dict(r: H.Ratio) -> dict:
    lo, hi = r.spread()
    return {"median": r.median, "p25": lo, "p75": hi}


# -- verify -------------------------------------------------------------------

def _per_second(s: H.Series) -> str:
    return f"{1 / s.median:,.0f}/s"


def bench_verify(rounds: int) -> None:
    mod = zentov_pay.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    py = pure.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    for label, body in P.CALLBACKS.items():
        sig = P.sign(body)
        assert mod.verify_callback(body, sig) == py.verify_callback(body, sig)
        env = {"m": mod.verify_callback, "p": py.verify_callback, "body": body, "sig": sig}
        loops = {"module": H.Loop("m(body, sig)", env), "python": H.Loop("p(body, sig)", env)}
        log(f"verify {label} ...")
        wall, cpu, number = H.compare(loops, rounds)
        speedup = H.ratio(cpu["python"], cpu["module"])
        speedup_wall = H.ratio(wall["python"], wall["module"])
        nbytes = len(body.encode())
        target, met = "", None
        if label == "225B":
            target, met = f">= {TARGET_VERIFY}x", speedup.median >= TARGET_VERIFY
        ROWS.append(Row(
            SEC_VERIFY, f"{nbytes}-byte body",
            f"{H.fmt_series(cpu['module'])} ({_per_second(cpu['module'])})",
            f"{H.fmt_series(cpu['python'])} ({_per_second(cpu['python'])})",
            f"{H.fmt_ratio(speedup)} faster", f"{H.fmt_ratio(speedup_wall)} faster", target, met))
        RESULTS[f"verify_{label}"] = {
            "bytes": nbytes, "batch": number,
            "cpu": {"module": series_dict(cpu["module"]), "python": series_dict(cpu["python"])},
            "wall": {"module": series_dict(wall["module"]), "python": series_dict(wall["python"])},
            "speedup_cpu": ratio_dict(speedup), "speedup_wall": ratio_dict(speedup_wall)}


# -- build (urlopen replaced by a raiser) --------------------------------------

class Stop(Exception):
    """Raised by the replaced urlopen: the request was built, nothing is sent."""


def _raise_stop(request, *args, **kwargs):
    raise Stop


def bench_build(rounds: int) -> None:
    mod = zentov_pay.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    py = pure.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    real = urllib.request.urlopen
    old_base = os.environ.get("ZENTOV_PAY_BASE_URL")
    os.environ["ZENTOV_PAY_BASE_URL"] = "http://127.0.0.1:9"
    urllib.request.urlopen = _raise_stop
    try:
        a = P.PAYMENT_ARGS
        env = {
            "Stop": Stop, "mcp": mod.create_payment, "pcp": py.create_payment, "mq": mod.query_order,
            "pq": py.query_order, "a0": a[0], "a1": a[1], "a2": a[2], "a3": a[3],
            "pm": P.PAYMENT_KWARGS["pay_mode"], "ru": P.PAYMENT_KWARGS["return_url"], "oid": P.ORDER_ID,
        }
        cases = {
            "create_payment": "try:\n    {f}(a0, a1, a2, a3, pay_mode=pm, return_url=ru)\nexcept Stop:\n    pass",
            "query_order": "try:\n    {f}(oid)\nexcept Stop:\n    pass",
        }
        short = {"create_payment": ("mcp", "pcp"), "query_order": ("mq", "pq")}
        for name, stmt in cases.items():
            fm, fp = short[name]
            loops = {"module": H.Loop(stmt.format(f=fm), env), "python": H.Loop(stmt.format(f=fp), env)}
            log(f"build {name} ...")
            wall, cpu, number = H.compare(loops, rounds)
            speedup = H.ratio(cpu["python"], cpu["module"])
            speedup_wall = H.ratio(wall["python"], wall["module"])
            ROWS.append(Row(SEC_BUILD, name, H.fmt_series(cpu["module"]), H.fmt_series(cpu["python"]),
                            f"{H.fmt_ratio(speedup)} faster", f"{H.fmt_ratio(speedup_wall)} faster"))
            RESULTS[f"build_{name}"] = {
                "batch": number,
                "cpu": {"module": series_dict(cpu["module"]), "python": series_dict(cpu["python"])},
                "wall": {"module": series_dict(wall["module"]), "python": series_dict(wall["python"])},
                "speedup_cpu": ratio_dict(speedup), "speedup_wall": ratio_dict(speedup_wall)}
    finally:
        urllib.request.urlopen = real
        if old_base is None:
            os.environ.pop("ZENTOV_PAY_BASE_URL", None)
        else:
            os.environ["ZENTOV_PAY_BASE_URL"] = old_base


# -- whole calls against a local server -----------------------------------------

POOL = 256  # distinct captured requests; more than urllib.parse.urlsplit's lru_cache (128) holds


def _captured_requests(base: str, count: int) -> tuple[list, list]:
    """`count` requests of each kind exactly as the module sends them (each
    with its own timestamp, nonce and signature), caught by a raiser."""
    mod = zentov_pay.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
    seen = []

    def catch(req, *args, **kwargs):
        seen.append(req)
        raise Stop

    real = urllib.request.urlopen
    urllib.request.urlopen = catch
    try:
        for call in (lambda: mod.create_payment(*P.PAYMENT_ARGS, **P.PAYMENT_KWARGS),
                     lambda: mod.query_order(P.ORDER_ID)):
            for _ in range(count):
                try:
                    call()
                except Stop:
                    pass
    finally:
        urllib.request.urlopen = real
    posts, gets = seen[:count], seen[count:]
    assert all(r.full_url.startswith(base) for r in seen)
    assert len({r.data for r in posts}) == count and len({r.full_url for r in gets}) == count
    return [(r.full_url, r.data) for r in posts], [r.full_url for r in gets]


def bench_whole(rounds: int, batch: int) -> None:
    conns_needed = (rounds + 2) * batch * 3 * 2 + 100
    server = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "server.py"), "--max-requests", str(conns_needed),
         "--max-seconds", "900"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        old_base = os.environ.get("ZENTOV_PAY_BASE_URL")
        os.environ["ZENTOV_PAY_BASE_URL"] = base
        try:
            posts, gets = _captured_requests(base, POOL)
            Request, urlopen = urllib.request.Request, urllib.request.urlopen
            cursor = {"post": 0, "get": 0}

            # The bare way: the module's own requests, replayed in turn so that
            # every URL is new to urllib's caches, as the module's are.
            def bare_post():
                i = cursor["post"] = (cursor["post"] + 1) % POOL
                url, body = posts[i]
                req = Request(url, body)
                req.method = "POST"
                resp = urlopen(req)
                resp.getcode()
                return resp.read()

            def bare_get():
                i = cursor["get"] = (cursor["get"] + 1) % POOL
                req = Request(gets[i])
                req.method = "GET"
                resp = urlopen(req)
                resp.getcode()
                return resp.read()

            mod = zentov_pay.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
            py = pure.Client(P.COMMUNITY_KEY, P.SPONSOR_KEY)
            a, kw, oid = P.PAYMENT_ARGS, P.PAYMENT_KWARGS, P.ORDER_ID
            assert mod.create_payment(*a, **kw).order_id == oid
            assert mod.query_order(oid).pay_status == 1
            assert py.query_order(oid).pay_status == 1
            assert bare_post() == P.PAYMENT_REPLY and bare_get() == P.STATUS_REPLY
            cases = {
                "create_payment": {"module": lambda: mod.create_payment(*a, **kw), "bare urlopen": bare_post,
                                   "python": lambda: py.create_payment(*a, **kw)},
                "query_order": {"module": lambda: mod.query_order(oid), "bare urlopen": bare_get,
                                "python": lambda: py.query_order(oid)},
            }
            for name, funcs in cases.items():
                log(f"whole {name} ...")
                wall, cpu = H.compare_calls(funcs, rounds, batch)
                bare_wall = wall["bare urlopen"].median
                for who, label in (("module", name), ("python", f"pure.py {name}")):
                    over = H.ratio(wall[who], wall["bare urlopen"])
                    lo, hi = over.spread()
                    diff = wall[who].median - bare_wall
                    cpu_diff = cpu[who].median - cpu["bare urlopen"].median
                    ROWS.append(Row(
                        SEC_WHOLE, f"{label} vs bare urlopen", H.fmt_series(wall[who]),
                        H.fmt_series(wall["bare urlopen"]),
                        f"{(over.median - 1) * 100:+.1f}% [{(lo - 1) * 100:+.1f}–{(hi - 1) * 100:+.1f}%] "
                        f"({diff * 1e6:+.1f} µs)",
                        f"{cpu_diff * 1e6:+.1f} µs CPU ({cpu_diff / bare_wall * 100:+.1f}% of the bare call)",
                        *((f"<= +{TARGET_WHOLE * 100:.0f}%", over.median - 1 <= TARGET_WHOLE) if who == "module"
                          else ("", None))))
                RESULTS[f"whole_{name}"] = {
                    "batch": batch, "wall": {k: series_dict(v) for k, v in wall.items()},
                    "cpu": {k: series_dict(v) for k, v in cpu.items()},
                    "module_over_bare": ratio_dict(H.ratio(wall["module"], wall["bare urlopen"])),
                    "python_over_bare": ratio_dict(H.ratio(wall["python"], wall["bare urlopen"]))}
        finally:
            if old_base is None:
                os.environ.pop("ZENTOV_PAY_BASE_URL", None)
            else:
                os.environ["ZENTOV_PAY_BASE_URL"] = old_base
    finally:
        server.stdin.close()  # tells the server to stop
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


# -- import time ----------------------------------------------------------------

IMPORTS = {
    "nothing": "pass",
    "zentov_pay": "import zentov_pay",
    "zentov_pay + urllib.request": "import zentov_pay, urllib.request",
    "pure-Python set": "import hmac, hashlib, json, urllib.parse, urllib.request, secrets",
}
CHILD = ("import time\n_t = time.perf_counter()\n{stmt}\n_t = time.perf_counter() - _t\n"
         "import sys\nsys.stdout.write(repr(_t))")


def bench_import(rounds: int) -> None:
    log("import ...")
    inproc = {k: [] for k in IMPORTS}
    wall = {k: [] for k in IMPORTS}
    names = list(IMPORTS)
    for r in range(rounds):
        for k in (names if r % 2 == 0 else names[::-1]):
            t0 = time.perf_counter()
            out = subprocess.run([sys.executable, "-I", "-c", CHILD.format(stmt=IMPORTS[k])],
                                 check=True, capture_output=True, text=True).stdout
            wall[k].append(time.perf_counter() - t0)
            inproc[k].append(float(out))
    mod, mod_req, pyset = (H.Series(k, inproc[k]) for k in ("zentov_pay", "zentov_pay + urllib.request",
                                                            "pure-Python set"))
    w = {k: H.Series(k, [x - b for x, b in zip(wall[k], wall["nothing"])]) for k in names if k != "nothing"}
    ratio = H.ratio(pyset, mod)
    ratio_req = H.ratio(pyset, mod_req)
    ratio_w = H.ratio(w["pure-Python set"], w["zentov_pay"])
    ROWS.append(Row(SEC_IMPORT, "import zentov_pay vs the pure-Python set", H.fmt_series(mod), H.fmt_series(pyset),
                    f"{H.fmt_ratio(ratio)} faster",
                    f"{H.fmt_series(w['zentov_pay'])} vs {H.fmt_series(w['pure-Python set'])}",
                    "faster", ratio.median > 1))
    ROWS.append(Row(SEC_IMPORT, "import zentov_pay, urllib.request (what its first request adds) vs the same set",
                    H.fmt_series(mod_req), H.fmt_series(pyset), f"{H.fmt_ratio(ratio_req)} faster",
                    f"{H.fmt_series(w['zentov_pay + urllib.request'])} vs {H.fmt_series(w['pure-Python set'])}"))
    ROWS.append(Row(SEC_IMPORT, "`python -I -c pass` (the start-up both pay)", "", "", "",
                    H.fmt_series(H.Series("nothing", wall["nothing"]))))
    RESULTS["import"] = {"rounds": rounds, "in_process": {k: series_dict(H.Series(k, v)) for k, v in inproc.items()},
                         "wall": {k: series_dict(H.Series(k, v)) for k, v in wall.items()},
                         "speedup": ratio_dict(ratio), "speedup_with_urllib_request": ratio_dict(ratio_req),
                     "speedup_wall": ratio_dict(ratio_w)}


# -- memory -----------------------------------------------------------------------

MEMORY_PAIRS = [("Client", "pure.Client"), ("verify_callback dict", "pure verify dict"),
                ("PaymentResult", "pure.PaymentResult"), ("OrderStatus", "pure.OrderStatus")]


def bench_memory(repeats: int, n: int) -> None:
    log("memory ...")
    got: dict[str, list[dict]] = {}
    for _ in range(repeats):
        for pair in MEMORY_PAIRS:
            for kind in pair:
                out = subprocess.run([sys.executable, os.path.join(HERE, "memory.py"), kind, str(n)],
                                     check=True, capture_output=True, text=True).stdout
                got.setdefault(kind, []).append(json.loads(out))

    def med(kind: str, key: str) -> float:
        return statistics.median(d[key] for d in got[kind])

    def cell(kind: str) -> str:
        rss = [d["rss"] for d in got[kind]]
        return f"{med(kind, 'rss'):.0f} B [{min(rss):.0f}–{max(rss):.0f}]"

    def split(kind: str) -> str:
        return f"malloc {med(kind, 'c_heap'):.0f} B + {med(kind, 'py_blocks'):.0f} pymalloc blocks"

    for mine, base in MEMORY_PAIRS:
        ROWS.append(Row(SEC_MEMORY, f"{mine} vs {base}", cell(mine), cell(base),
                        f"{med(mine, 'rss') / med(base, 'rss'):.2f}x", f"{split(mine)} vs {split(base)}"))
    RESULTS["memory"] = {k: {"rss": med(k, "rss"), "c_heap": med(k, "c_heap"), "py_blocks": med(k, "py_blocks"),
                             "rss_all": [d["rss"] for d in v], "n": n} for k, v in got.items()}


# -- report -----------------------------------------------------------------------

def machine() -> dict:
    info = {"python": sys.version.split()[0], "implementation": platform.python_implementation(),
            "platform": platform.platform(), "cpus": os.cpu_count(), "zentov_pay": zentov_pay.__file__}
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                info["cpu"] = line.split(":", 1)[1].strip()
    except OSError:
        pass
    try:
        import ssl
        info["openssl"] = ssl.OPENSSL_VERSION
    except ImportError:
        pass
    return info


def print_table() -> None:
    headers = ["Benchmark", "zentov_pay", "Baseline", "Ratio", "Other clock / detail", "Target", "Met"]
    print("| " + " | ".join(headers) + " |")
    print("|" + "---|" * len(headers))
    for section in SECTIONS:
        rows = [r for r in ROWS if r.section == section]
        if not rows:
            continue
        print(f"| **{section}** | | | | | | |")
        for r in rows:
            met = "" if r.met is None else ("yes" if r.met else "**NO**")
            print(f"| {r.name} | {r.mine} | {r.base} | {r.ratio} | {r.other} | {r.target} | {met} |")


def main() -> int:
    ap = argparse.ArgumentParser(description="zentov_pay benchmarks")
    ap.add_argument("--quick", action="store_true", help="fewer rounds (about a minute)")
    ap.add_argument("--only", default="verify,build,whole,import,memory",
                    help="comma-separated sections: verify,build,whole,import,memory")
    ap.add_argument("--json", help="also write all figures to this file")
    ap.add_argument("--module-dir", help="import zentov_pay from this directory instead of the installed one "
                    "(memory.py's and the import section's fresh processes still use the installed one)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    rounds = 15 if args.quick else 41
    info = machine()
    info["load_before"] = f"{os.getloadavg()[0]:.1f}"
    log(f"Python {info['python']}, {info.get('cpu', '?')}, {info['cpus']} CPUs, module {info['zentov_pay']}")
    started = time.monotonic()
    if "verify" in only:
        bench_verify(rounds)
    if "build" in only:
        bench_build(rounds)
    if "whole" in only:
        bench_whole(15 if args.quick else 61, batch=20)
    if "import" in only:
        bench_import(15 if args.quick else 31)
    if "memory" in only:
        bench_memory(1 if args.quick else 3, 100_000)
    info["seconds"] = round(time.monotonic() - started, 1)
    print(f"\nzentov_pay benchmarks — Python {info['python']} ({info['implementation']}), {info.get('openssl', '')}, "
          f"{info.get('cpu', '?')}, {info['cpus']} CPUs, load average before/after {info['load_before']}/"
          f"{os.getloadavg()[0]:.1f}; up to {rounds} rotating rounds per comparison; "
          "time per call: median [25th–75th percentile]; ratio: median of per-round ratios [25th–75th]\n")
    print_table()
    print(f"\n({info['seconds']} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, "results": RESULTS}, f, indent=2)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
