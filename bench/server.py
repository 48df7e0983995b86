"""A stand-in service for the whole-call benchmarks: a raw-socket HTTP/1.1
server on 127.0.0.1, run in its own process (so it shares no GIL with the
client), one connection at a time, every reply sent at once with
"Connection: close" (no keep-alive).

POST -> the create_payment reply, GET -> the query_order reply.

Bounded: it stops after --max-requests connections, after --max-seconds,
when its parent goes away, or when its standard input closes. It prints
its port on the first line of standard output."""

from __future__ import annotations

import argparse
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payloads  # noqa: E402


def _response(body: bytes) -> bytes:
    head = (
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n"
        "Connection: close\r\n"
        "\r\n"
    )
    return head.encode() + body


POST_REPLY = _response(payloads.PAYMENT_REPLY)
GET_REPLY = _response(payloads.STATUS_REPLY)


def _read_request(conn: socket.socket) -> bytes | None:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return head


def serve(max_requests: int, max_seconds: float) -> int:
    parent = os.getppid()
    deadline = time.monotonic() + max_seconds
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)
    print(srv.getsockname()[1], flush=True)
    served = 0
    watch = [srv, sys.stdin]
    while served < max_requests and time.monotonic() < deadline:
        ready, _, _ = select.select(watch, [], [], 0.5)
        if os.getppid() != parent:
            break
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break  # the parent closed our standard input: stop
        if srv not in ready:
            continue
        conn, _ = srv.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head = _read_request(conn)
            if head is None:
                continue
            conn.sendall(POST_REPLY if head.startswith(b"POST ") else GET_REPLY)
        served += 1
    srv.close()
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--max-requests", type=int, default=100_000)
    ap.add_argument("--max-seconds", type=float, default=900.0)
    args = ap.parse_args()
    return serve(args.max_requests, args.max_seconds)


if __name__ == "__main__":
    raise SystemExit(main())
