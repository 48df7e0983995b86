"""Memory per object, measured in a fresh process: `memory.py KIND [N]`
creates N objects of one kind, keeps them all alive, and prints one JSON
line with the growth per object of

  rss        resident set size (/proc/self/statm), the figure that counts;
  c_heap     bytes in use by glibc malloc (mallinfo2: uordblks + hblkhd),
             which is where std::string and OpenSSL allocate;
  py_blocks  blocks held by CPython's small-object allocator
             (sys.getallocatedblocks), where objects themselves live.

tracemalloc is not used: it cannot see malloc/new from C/C++ code. The
list that holds the objects is allocated before the first reading, so its
8 bytes per slot are not counted."""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payloads as P  # noqa: E402
import pure  # noqa: E402

import zentov_pay  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def c_heap() -> int:
    if _mallinfo2 is None:
        return 0
    m = _mallinfo2()
    return m.uordblks + m.hblkhd




def makers():
    """KIND -> a function that makes one object of that kind."""
    ck, sk = P.COMMUNITY_KEY, P.SPONSOR_KEY
    mod = zentov_pay.Client(ck, sk)
    py = pure.Client(ck, sk)
    body = P.CALLBACKS["225B"]
    sig = P.sign(body)
    return {
        "Client": lambda: zentov_pay.Client(ck, sk),
        "pure.Client": lambda: pure.Client(ck, sk),
        "verify_callback dict": lambda: mod.verify_callback(body, sig),
        "pure verify dict": lambda: py.verify_callback(body, sig),
        "PaymentResult": lambda: mod.create_payment(*P.PAYMENT_ARGS, **P.PAYMENT_KWARGS),
        "pure.PaymentResult": lambda: py.create_payment(*P.PAYMENT_ARGS, **P.PAYMENT_KWARGS),
        "OrderStatus": lambda: mod.query_order(P.ORDER_ID),
        "pure.OrderStatus": lambda: py.query_order(P.ORDER_ID),
    }


KINDS = ["Client", "pure.Client", "verify_callback dict", "pure verify dict",
         "PaymentResult", "pure.PaymentResult", "OrderStatus", "pure.OrderStatus"]


def measure(kind: str, n: int) -> dict:
    os.environ["ZENTOV_PAY_BASE_URL"] = "http://127.0.0.1:9"
    urllib.request.urlopen = P.canned_urlopen  # no network: a fixed 200 reply
    make = makers()[kind]
    for _ in range(1000):  # warm caches, interned names, lazy imports
        make()
    keep = [None] * n
    gc.collect()
    gc.disable()
    r0, h0, b0 = rss(), c_heap(), sys.getallocatedblocks()
    for i in range(n):
        keep[i] = make()
    r1, h1, b1 = rss(), c_heap(), sys.getallocatedblocks()
    gc.enable()
    return {
        "kind": kind,
        "n": n,
        "type": type(keep[0]).__name__,
        "rss": (r1 - r0) / n,
        "c_heap": (h1 - h0) / n,
        "py_blocks": (b1 - b0) / n,
    }


def main(argv: list[str]) -> int:
    kind = argv[1]
    n = int(argv[2]) if len(argv) > 2 else 100_000
    print(json.dumps(measure(kind, n)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv))
