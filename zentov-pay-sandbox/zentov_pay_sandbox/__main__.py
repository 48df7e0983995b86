"""Command line of the sandbox: serve, demo, and tools that act on orders.

Each command is one function, named by its sub-parser (``set_defaults(run=...)``);
the tools share how they reach the stand-in (:func:`_open_tools`).
"""

from __future__ import annotations

import argparse
import http.client
import json
import logging
import os
import signal
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import fields
from decimal import Decimal, InvalidOperation
from pathlib import Path

from .faults import MAX_DELAY, Faults
from .outbox import fault_marks
from .sandbox import DEFAULT_IDLE_TIMEOUT, PortInUseError, Sandbox, write_auth_key
from .signing import SIGNATURE_HEADER
from .service import (
    DEFAULT_EXPIRE_AFTER,
    DEFAULT_MAX_ATTEMPTS,
    DEFAULT_ROYALTY_RATE,
    VERBS,
    ApiError,
    Service,
    Settings,
    utc_text,
)
from .store import Store

PROG = "zentov-sandbox"
COMMANDS = ("serve", "demo", "keys", "orders", "deliveries", "faults", *VERBS)
OLD_DEFAULT_DB = "zentov_sandbox.sqlite3"  # in the current folder, before the data folder became the default


def default_db() -> Path:
    """Where the stand-in keeps its database unless --db says otherwise: the user's data folder."""
    xdg = os.environ.get("XDG_DATA_HOME", "")
    if os.path.isabs(xdg):  # a relative XDG_DATA_HOME is to be ignored
        base = Path(xdg)
    elif sys.platform == "win32" and os.environ.get("LOCALAPPDATA"):
        base = Path(os.environ["LOCALAPPDATA"])
    elif sys.platform == "darwin":
        base = Path.home() / "Library" / "Application Support"
    else:
        base = Path.home() / ".local" / "share"
    return base / "zentov-pay-sandbox" / "sandbox.sqlite3"


# ---------------------------------------------------------------------------
# arguments


def _checked(convert, bad, what: str, fits, rule: str):
    """An argparse type: `convert` the text (`bad` is what it raises), then require `fits`."""

    def parse(text: str):
        try:
            value = convert(text)
        except bad:
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
        if not fits(value):
            raise argparse.ArgumentTypeError(rule)
        return value

    return parse


_rate = _checked(
    Decimal, InvalidOperation, "a decimal", lambda v: v.is_finite() and 0 <= v <= 1,
    "must lie between 0 and 1, e.g. 0.1 for 10%",
)
_seconds = _checked(float, ValueError, "a number of seconds", lambda v: 0 <= v < float("inf"), "must be 0 or more seconds")
_whole_seconds = _checked(int, ValueError, "a whole number of seconds", lambda v: v >= 1, "must be 1 or more seconds")
_port = _checked(int, ValueError, "a port number", lambda v: 0 <= v <= 65535, "must be 0..65535 (0 picks a free port)")


def _shown_default_db() -> str:
    path = str(default_db())
    home = str(Path.home())
    return "~" + path[len(home):] if path.startswith(home + os.sep) else path


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Local stand-in of the Zentov Pay service, for trying payments on your own machine.",
        epilog="With no command, 'serve' runs. '%(prog)s COMMAND -h' tells more.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    serve = sub.add_parser("serve", help="run the stand-in (the default)")
    serve.set_defaults(run=serve_command)
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=8765, help="port (default 8765; 0 picks a free one)")
    serve.add_argument("--db", help=f"SQLite file (default {_shown_default_db()}; ':memory:' keeps nothing)")
    serve.add_argument("--fast-retries", action="store_true", help="retry failed callbacks after 0.2s, 0.4s, 0.8s ...")
    serve.add_argument(
        "--max-attempts", type=int, default=DEFAULT_MAX_ATTEMPTS,
        help=f"callback attempts before giving up (default {DEFAULT_MAX_ATTEMPTS})",
    )
    serve.add_argument(
        "--expire-after", type=_seconds, default=DEFAULT_EXPIRE_AFTER, metavar="SECONDS",
        help=f"close pending orders after this long (default {DEFAULT_EXPIRE_AFTER:g}; 0 = never)",
    )
    serve.add_argument(
        "--royalty-rate", type=_rate, default=DEFAULT_ROYALTY_RATE, metavar="RATE",
        help=f"recipient's share in split mode, recorded on settle (default {DEFAULT_ROYALTY_RATE})",
    )
    serve.add_argument(
        "--clock-skew", type=float, default=0.0, metavar="SECONDS",
        help="pretend the service clock is off by this much when checking request timestamps",
    )
    serve.add_argument(
        "--allow-host", action="append", default=[], metavar="NAME",
        help="also answer requests whose Host is NAME (or NAME:PORT); loopback names always are (repeatable)",
    )
    serve.add_argument(
        "--idle-timeout", type=_whole_seconds, default=DEFAULT_IDLE_TIMEOUT, metavar="SECONDS",
        help=f"close a connection idle or stalled mid-request this long (default {DEFAULT_IDLE_TIMEOUT})",
    )
    serve.add_argument("--write-auth-key", metavar="DIR", help="write DIR/auth_key.py with the demo community's keys")
    serve.add_argument("--quiet", action="store_true", help="do not log requests and callbacks")
    faults = serve.add_argument_group(
        "faults", "make the service misbehave on purpose (per community: the dashboard or POST /_sandbox/faults)"
    )
    faults.add_argument("--fault-api-error", action="store_true", help="the client API answers HTTP 500")
    faults.add_argument(
        "--fault-api-delay", type=_seconds, default=0.0, metavar="SECONDS", help="the client API answers this late"
    )
    faults.add_argument("--fault-duplicate-callbacks", action="store_true", help="send each callback twice")
    faults.add_argument(
        "--fault-late-callbacks", action="store_true",
        help="hold a callback back until the order's next callback has gone (at most --fault-late-hold s)",
    )
    faults.add_argument(
        "--fault-late-hold", type=_seconds, default=30.0, metavar="SECONDS", help="longest hold (default 30)"
    )
    faults.add_argument(
        "--fault-bad-signature", action="store_true", help="sign each callback's first attempt with a wrong key"
    )

    sub.add_parser("demo", help="one whole payment through the real zentov_pay module, then exit").set_defaults(
        run=demo_command
    )

    def tool(name: str, help_text: str, act) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text)
        p.set_defaults(run=tools, act=act)
        p.add_argument("--db", help=f"the stand-in's SQLite file (default {_shown_default_db()})")
        p.add_argument("--url", help="base URL of a running stand-in (default: the one serving --db, if any)")
        p.add_argument("--json", action="store_true", help="print JSON")
        return p

    keys = tool("keys", "print the demo community's keys", _keys)
    keys.add_argument("--write-auth-key", metavar="DIR", help="also write DIR/auth_key.py")
    tool("orders", "list orders", _orders)
    tool("deliveries", "list callback deliveries and their attempts", _deliveries).add_argument("order_id", nargs="?")
    faults_tool = tool("faults", "show, set or clear the faults of a community", _faults)
    faults_tool.description = (
        "'faults' (or 'faults show') prints the faults in force; 'faults set --api-error --api-delay 3'"
        " changes the ones named and keeps the others; 'faults clear' goes back to the faults the run"
        " was started with."
    )
    faults_tool.add_argument("action", nargs="?", choices=("show", "set", "clear"), default="show")
    faults_tool.add_argument("--community", metavar="KEY", help="community_key (default: the demo community)")
    switches = faults_tool.add_argument_group("faults to set (with 'set'; --no-... switches one off)")
    for name, help_text in (
        ("api-error", "the client API answers HTTP 500"),
        ("duplicate-callbacks", "send each callback twice"),
        ("late-callbacks", "hold a callback back until the order's next callback has gone"),
        ("bad-signature", "sign each callback's first attempt with a wrong key"),
    ):
        switches.add_argument(f"--{name}", action=argparse.BooleanOptionalAction, help=help_text)
    switches.add_argument("--api-delay", type=_seconds, metavar="SECONDS", help="the client API answers this late")
    switches.add_argument("--late-hold", type=_seconds, metavar="SECONDS", help="longest hold of a late callback")
    helps = {
        "pay": "mark a pending order paid",
        "fail": "mark a pending order failed",
        "cancel": "close a pending order as cancelled",
        "expire": "close a pending order as expired",
        "settle": "settle a paid order",
        "refund": "refund a paid (or settled) order",
        "resend": "send the order's last callback again",
    }
    for verb in VERBS:
        p = tool(verb, helps[verb], _move)
        p.add_argument("order_id")
        if verb in ("fail", "cancel", "refund"):
            p.add_argument("--reason", help="reason given in the callback")
    return parser


# ---------------------------------------------------------------------------
# serve


def _describe_retries(settings: Settings) -> str:
    def short(seconds: float) -> str:
        if seconds < 60:
            return f"{seconds:g}s"
        if seconds < 3600:
            return f"{seconds / 60:g}m"
        return f"{seconds / 3600:g}h"

    steps = [short(settings.retry_delay(n)) for n in range(1, settings.max_attempts)]
    return f"{settings.max_attempts} attempts" + (f", retries after {', '.join(steps)}" if steps else "")


def serve_command(args: argparse.Namespace) -> int:
    if not args.quiet:
        logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", datefmt="%H:%M:%S")
    if args.max_attempts < 1:
        print(f"{PROG}: --max-attempts must be at least 1", file=sys.stderr)
        return 2
    if max(args.fault_api_delay, args.fault_late_hold) > MAX_DELAY:
        print(f"{PROG}: fault delays are at most {MAX_DELAY:g} s", file=sys.stderr)
        return 2
    faults = Faults(**{f.name: getattr(args, "fault_" + f.name) for f in fields(Faults)})  # --fault-<name>
    sb = Sandbox(
        db=args.db,
        host=args.host,
        port=args.port,
        fast_retries=args.fast_retries,
        expire_after=args.expire_after,
        royalty_rate=args.royalty_rate,
        max_attempts=args.max_attempts,
        clock_skew=args.clock_skew,
        log_requests=not args.quiet,
        faults=faults,
        allowed_hosts=args.allow_host,
        idle_timeout=args.idle_timeout,
    )
    try:
        sb.start()
    except PortInUseError as exc:
        print(f"{PROG}: {exc.strerror}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"{PROG}: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        where = "memory (nothing is kept)" if args.db == ":memory:" else str(Path(args.db).resolve())
        print(f"Zentov Pay sandbox running at {sb.base_url}")
        print(f"export ZENTOV_PAY_BASE_URL={sb.base_url}")
        print(f"community_key: {sb.community_key}")
        print(f"sponsor_key:   {sb.sponsor_key}")
        print(f"database: {where}")
        print(f"callbacks: {_describe_retries(sb.settings)}")
        expiry = f"after {args.expire_after:g} s" if args.expire_after else "never"
        print(f"pending orders close {expiry}; split royalty rate {args.royalty_rate}")
        if faults.active():
            print(f"faults: {'; '.join(faults.active())}")
        print(f"dashboard: {sb.dashboard_url}")
        if args.write_auth_key:
            print(f"wrote {sb.write_auth_key(args.write_auth_key)}")
        if args.host not in ("127.0.0.1", "localhost", "::1"):
            print(f"warning: listening on {args.host}; whoever reaches it can use the /_sandbox/ tools")
        print("Press Ctrl+C to stop.", flush=True)
        while not stop.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        sb.stop()
    print("stopped", flush=True)
    return 0


# ---------------------------------------------------------------------------
# tools


class _ToolError(Exception):
    """Ends a tool command with one line on stderr and exit status `code`."""

    def __init__(self, message: str, code: int = 2) -> None:
        super().__init__(message)
        self.code = code


def _quoted(part: str) -> str:
    return urllib.parse.quote(part, safe="")


class _HttpTools:
    """Acts through the /_sandbox/ endpoints of a running stand-in.

    Every request goes through :meth:`_call`, which turns "nothing answers there"
    and "that is not a stand-in" into one line for the user.
    """

    live = True

    def __init__(self, url: str) -> None:
        self.url = url.rstrip("/")
        try:
            parts = urllib.parse.urlsplit(self.url)
            parts.port  # noqa: B018 - raises ValueError for a port that is no number
        except ValueError:
            parts = None
        if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
            raise _ToolError(f"--url must be an http:// URL such as http://127.0.0.1:8765, got {url!r}")

    def _call(self, method: str, path: str, payload: dict | None = None, timeout: float = 15):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                body = response.read()
            status = response.status
        except urllib.error.HTTPError as exc:
            body, status = exc.read(), exc.code
            try:
                detail = json.loads(body)["detail"]
            except (ValueError, KeyError, TypeError):
                raise self._not_a_stand_in(f"HTTP {status}") from None
            raise ApiError(status, detail) from None
        except (urllib.error.URLError, OSError) as exc:
            raise self._nothing_answers(exc) from None
        except http.client.HTTPException as exc:  # something answers, but not in HTTP
            raise self._not_a_stand_in(type(exc).__name__) from None
        try:
            return json.loads(body)["data"]
        except (ValueError, KeyError, TypeError):
            raise self._not_a_stand_in(f"HTTP {status}") from None

    def _nothing_answers(self, exc: Exception) -> _ToolError:
        reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
        if isinstance(reason, TimeoutError):
            why = "no answer within the time allowed"
        else:
            why = getattr(reason, "strerror", None) or str(reason)
        return _ToolError(
            f"nothing answers at {self.url} ({why}); start a stand-in with '{PROG} serve'"
            f" (or 'python -m zentov_pay_sandbox serve'), or pass the --url it prints",
            code=1,
        )

    def _not_a_stand_in(self, answer: str) -> _ToolError:
        return _ToolError(f"{self.url} answered {answer}, but not as a Zentov Pay stand-in does; check --url", code=1)

    def ping(self) -> dict:
        return self._call("GET", "/_sandbox/ping", timeout=3)

    def apply(self, order_id: str, verb: str, reason: str | None) -> dict:
        return self._call("POST", f"/_sandbox/orders/{_quoted(order_id)}/{verb}", {"reason": reason})

    def orders(self) -> list[dict]:
        return self._call("GET", "/_sandbox/orders")

    def deliveries(self, order_id: str | None) -> list[dict]:
        query = "" if order_id is None else "?order_id=" + _quoted(order_id)
        return self._call("GET", "/_sandbox/deliveries" + query)

    def keys(self) -> tuple[str, str]:
        data = self._call("GET", "/_sandbox/community")
        return data["community_key"], data["sponsor_key"]

    def faults(self, community_key: str | None) -> dict:
        query = "" if community_key is None else "?community_key=" + _quoted(community_key)
        return self._call("GET", "/_sandbox/faults" + query)

    def set_faults(self, community_key: str | None, changes: dict | None) -> dict:
        if changes is None:
            query = "" if community_key is None else "?community_key=" + _quoted(community_key)
            return self._call("DELETE", "/_sandbox/faults" + query)
        payload = dict(changes) if community_key is None else {**changes, "community_key": community_key}
        return self._call("POST", "/_sandbox/faults", payload)

    def close(self) -> None:
        pass


class _DbTools:
    """Acts on the database directly when no stand-in serves it; callbacks wait for the next start."""

    live = False

    def __init__(self, store: Store) -> None:
        self.service = Service(store)

    def apply(self, order_id: str, verb: str, reason: str | None) -> dict:
        return self.service.apply(order_id, verb, reason)

    def orders(self) -> list[dict]:
        return self.service.orders()

    def deliveries(self, order_id: str | None) -> list[dict]:
        return self.service.outbox.deliveries(order_id)

    def keys(self) -> tuple[str, str]:
        return self.service.demo_community()

    def faults(self, community_key: str | None) -> dict:
        return self.service.faults(community_key)

    def set_faults(self, community_key: str | None, changes: dict | None) -> dict:
        return self.service.set_faults(community_key, changes)

    def close(self) -> None:
        self.service.store.close()


def _open_tools(args: argparse.Namespace, create: bool = False):
    if args.url:
        return _HttpTools(args.url)
    if args.db == ":memory:":
        raise _ToolError("a ':memory:' database lives inside its server; pass --url of that server")
    if not create and not Path(args.db).exists():
        start = f"{PROG} serve" + ("" if args.db_is_default else f" --db {args.db}")
        raise _ToolError(f"no database at {args.db}; start the stand-in with '{start}' or pass --url")
    store = Store(args.db)
    server = store.get_meta("server")
    if server:
        instance, _, url = server.partition(" ")
        try:
            running = _HttpTools(url).ping()["instance"] == instance
        except (_ToolError, ApiError, KeyError, TypeError):
            running = False
        if running:
            store.close()
            return _HttpTools(url)
    return _DbTools(store)


def _table(rows: list[list[str]], header: list[str]) -> str:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = ["  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip() for row in [header, *rows]]
    return "\n".join(lines)


_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def _one_line(text: str) -> str:
    """`text` on one terminal line: line breaks and control characters written as escapes."""
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ch.isprintable() or ch == " ":
            out.append(ch)
        else:
            out.append(f"\\x{ord(ch):02x}" if ord(ch) < 0x100 else f"\\u{ord(ch):04x}")
    return "".join(out)


def _print_order(order: dict) -> None:
    print(f"{order['order_id']}: {order['state']}")
    print(f"  amount {order['amount']} {order['currency']} ({order['pay_mode']})", end="")
    if order["settle_status"]:
        print(f", settle_amount {order['settle_amount']}", end="")
        if order["pay_mode"] == "split":
            print(f", royalty {order['royalty_amount']} to {order['recipient_account']}", end="")
    if order["fail_reason"]:
        print(f", reason: {order['fail_reason']}", end="")
    print()


def _keys(handle, args: argparse.Namespace) -> None:
    community_key, sponsor_key = handle.keys()
    if args.json:
        print(json.dumps({"community_key": community_key, "sponsor_key": sponsor_key}))
    else:
        print(f"community_key: {community_key}")
        print(f"sponsor_key:   {sponsor_key}")
    if args.write_auth_key:
        path = write_auth_key(args.write_auth_key, community_key, sponsor_key)
        if not args.json:
            print(f"wrote {path}")


def _orders(handle, args: argparse.Namespace) -> None:
    orders = handle.orders()
    if args.json:
        print(json.dumps(orders, ensure_ascii=False, indent=2))
    elif not orders:
        print("no orders")
    else:
        rows = [
            [o["order_id"], o["state"], o["amount"], o["currency"], o["pay_mode"], o["settle_amount"], utc_text(o["created_at"])]
            for o in orders
        ]
        print(_table(rows, ["ORDER", "STATE", "AMOUNT", "CURRENCY", "MODE", "SETTLED", "CREATED (UTC)"]))


def _deliveries(handle, args: argparse.Namespace) -> None:
    deliveries = handle.deliveries(args.order_id)
    if args.json:
        print(json.dumps(deliveries, ensure_ascii=False, indent=2))
        return
    if not deliveries:
        print("no deliveries")
    for d in deliveries:
        marks = fault_marks(d["fault"])
        upcoming = f", next attempt {utc_text(d['next_attempt_at'])}" if d["next_attempt_at"] else ""
        shaped = f" [fault: {', '.join(marks)}]" if marks else ""
        print(f"#{d['id']} {d['order_id']} {d['event']} -> {d['url']}: {d['state']}{upcoming}{shaped}")
        print(f"    body: {_one_line(d['body'])}")
        print(f"    {SIGNATURE_HEADER}: {d['signature']}")
        for a in d["attempts"]:
            result = f"HTTP {a['http_status']}" if a["http_status"] is not None else _one_line(a["error"])
            wrong = " [sent with a wrong signature]" if a["number"] == 1 and "bad-signature" in marks else ""
            print(f"    attempt {a['number']} at {utc_text(a['at'])}: {result} ({a['duration_ms']} ms){wrong}")
            if a["response"].strip():
                print(f"      answer: {_one_line(a['response'].strip())}")


def _faults(handle, args: argparse.Namespace) -> None:
    changes = {f.name: getattr(args, f.name) for f in fields(Faults) if getattr(args, f.name) is not None}  # --<name>
    if changes and args.action != "set":
        raise _ToolError(f"'faults {args.action}' takes no fault options; to change faults use 'faults set ...'")
    if args.action == "set" and not changes:
        raise _ToolError("'faults set' needs at least one fault, e.g. 'faults set --api-error' or '--api-delay 3'")
    if args.action == "show":
        view = handle.faults(args.community)
    else:
        view = handle.set_faults(args.community, changes if args.action == "set" else None)
    if args.json:
        print(json.dumps(view, ensure_ascii=False, indent=2))
        return
    whose = "own setting" if view["own"] else "the run's setting"
    print(f"{view['name']} {view['community_key']}: {'; '.join(view['active']) or 'no faults'} ({whose})")
    if not handle.live:
        print("  (no stand-in is serving this database: a run's --fault-... flags apply where no own setting is)")


def _move(handle, args: argparse.Namespace) -> None:
    order = handle.apply(args.order_id, args.command, getattr(args, "reason", None))
    if args.json:
        print(json.dumps(order, ensure_ascii=False, indent=2))
    elif args.command == "resend":
        print(f"{order['order_id']}: last callback queued again")
    else:
        _print_order(order)
    if not handle.live and not args.json:
        print("  (no stand-in is serving this database: callbacks go out when it next starts)")


def tools(args: argparse.Namespace) -> int:
    """Runs one tool command (``args.act``) on the stand-in serving --db or --url, or on the file itself."""
    try:
        handle = _open_tools(args, create=args.command == "keys")
    except _ToolError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return exc.code
    try:
        args.act(handle, args)
    except _ToolError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return exc.code
    except ApiError as exc:
        print(f"{PROG}: {exc.detail} (HTTP {exc.status})", file=sys.stderr)
        return 1
    finally:
        handle.close()
    return 0


def demo_command(args: argparse.Namespace) -> int:
    from .demo import run_demo

    return run_demo(lambda line: print(line, flush=True))


# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or (argv[0] not in COMMANDS and argv[0] not in ("-h", "--help")):
        argv.insert(0, "serve")
    args = _parser().parse_args(argv)
    if hasattr(args, "db"):
        args.db_is_default = args.db is None
        args.db = str(default_db()) if args.db is None else os.path.expanduser(args.db)
        if args.db_is_default and args.command in (None, "serve") and Path(OLD_DEFAULT_DB).exists():
            print(
                f"{PROG}: note: ./{OLD_DEFAULT_DB} is no longer the default database;"
                f" pass --db {OLD_DEFAULT_DB} to go on using it",
                file=sys.stderr,
            )
    try:
        code = args.run(args)
        sys.stdout.flush()  # a closed pipe shows here rather than at exit
    except BrokenPipeError:
        # the reader went away (`... | head`): stop quietly, as Unix tools do
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + getattr(signal, "SIGPIPE", 13)
    return code


if __name__ == "__main__":
    sys.exit(main())
