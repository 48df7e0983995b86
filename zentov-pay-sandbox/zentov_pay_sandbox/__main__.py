"""Command line of the sandbox: serve, demo, and tools that act on orders.

Each command is one function, named by its sub-parser (``set_defaults(run=...)``);
the tools share how they reach the stand-in (:func:`open_tools`).
"""

from __future__ import annotations

import argparse
import difflib
import json
import logging
import math
import os
import signal
import sys
import threading
from decimal import Decimal, InvalidOperation
from pathlib import Path

from .checks import ApiError
from .faults import MAX_DELAY, OPTIONS, Faults, Mark, split_marks
from .printing import one_line, print_order, table
from .sandbox import (
    DEFAULT_IDLE_TIMEOUT,
    MAX_IDLE_TIMEOUT,
    PortInUseError,
    Sandbox,
    write_auth_key,
)
from .service import (
    DEFAULT_EXPIRE_AFTER,
    DEFAULT_MAX_ATTEMPTS,
    DEFAULT_ROYALTY_RATE,
    MAX_CLOCK_SKEW,
    MAX_EXPIRE_AFTER,
    RATE_PLACES,
    Settings,
    rate_is_valid,
)
from .serving import DatabaseInUse
from .signing import SIGNATURE_HEADER
from .states import MOVES, VERBS
from .store import StoreError
from .tools import PROG, ToolError, open_tools
from .views import utc_text

COMMANDS = ("serve", "demo", "keys", "orders", "deliveries", "faults", *VERBS)
MAX_ATTEMPTS = 1000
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
    Decimal, InvalidOperation, "a decimal", rate_is_valid,
    f"must lie between 0 and 1 with at most {RATE_PLACES} decimal places, e.g. 0.1 for 10%",
)
_seconds = _checked(
    float, ValueError, "a number of seconds", lambda v: 0 <= v <= MAX_DELAY, f"must be 0 to {MAX_DELAY:g} seconds"
)
_expiry = _checked(
    float, ValueError, "a number of seconds", lambda v: 0 <= v <= MAX_EXPIRE_AFTER,
    f"must be 0 (never) to {MAX_EXPIRE_AFTER:g} seconds (ten years)",
)
_skew = _checked(
    float, ValueError, "a number of seconds", lambda v: math.isfinite(v) and abs(v) <= MAX_CLOCK_SKEW,
    f"must be a number of seconds within ±{MAX_CLOCK_SKEW:g} (ten years)",
)
_whole_seconds = _checked(
    int, ValueError, "a whole number of seconds", lambda v: 1 <= v <= MAX_IDLE_TIMEOUT,
    f"must be 1 to {MAX_IDLE_TIMEOUT} seconds",
)
_attempts = _checked(
    int, ValueError, "a whole number", lambda v: 1 <= v <= MAX_ATTEMPTS, f"must be 1 to {MAX_ATTEMPTS}"
)
_port = _checked(int, ValueError, "a port number", lambda v: 0 <= v <= 65535, "must be 0..65535 (0 picks a free port)")


def _shown_default_db() -> str:
    path = str(default_db())
    home = str(Path.home())
    return "~" + path[len(home):] if path.startswith(home + os.sep) else path


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Local stand-in of the Zentov Pay service, for trying payments on your own machine.",
        epilog=(
            "With no command, 'serve' runs. --db PATH (and the tools' --url and --json) may come before"
            " COMMAND or after it. '%(prog)s COMMAND -h' tells more."
        ),
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    serve = sub.add_parser("serve", help="run the stand-in (the default)")
    serve.set_defaults(run=serve_command)
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=_port, default=8765, help="port (default 8765; 0 picks a free one)")
    serve.add_argument("--db", help=f"SQLite file (default {_shown_default_db()}; ':memory:' keeps nothing)")
    serve.add_argument("--fast-retries", action="store_true", help="retry failed callbacks after 0.2s, 0.4s, 0.8s ...")
    serve.add_argument(
        "--max-attempts", type=_attempts, default=DEFAULT_MAX_ATTEMPTS,
        help=f"callback attempts before giving up (default {DEFAULT_MAX_ATTEMPTS})",
    )
    serve.add_argument(
        "--expire-after", type=_expiry, default=DEFAULT_EXPIRE_AFTER, metavar="SECONDS",
        help=f"close pending orders after this long (default {DEFAULT_EXPIRE_AFTER:g}; 0 = never)",
    )
    serve.add_argument(
        "--royalty-rate", type=_rate, default=DEFAULT_ROYALTY_RATE, metavar="RATE",
        help=f"recipient's share in split mode, recorded on settle (default {DEFAULT_ROYALTY_RATE})",
    )
    serve.add_argument(
        "--clock-skew", type=_skew, default=0.0, metavar="SECONDS",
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
    defaults = Faults()
    for option in OPTIONS:  # --fault-<name>
        flag = "--fault-" + option.name.replace("_", "-")
        if option.seconds:
            default = getattr(defaults, option.name)
            faults.add_argument(
                flag, type=_seconds, default=default, metavar="SECONDS", help=f"{option.help} (default {default:g})"
            )
        else:
            faults.add_argument(flag, action="store_true", help=option.help)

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
    for option in OPTIONS:  # --<name>
        flag = "--" + option.name.replace("_", "-")
        if option.seconds:
            switches.add_argument(flag, type=_seconds, metavar="SECONDS", help=option.help)
        else:
            switches.add_argument(flag, action=argparse.BooleanOptionalAction, help=option.help)
    for move in MOVES.values():
        p = tool(move.verb, move.help, _move)
        p.add_argument("order_id")
        if move.takes_reason:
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


def sandbox_from(args: argparse.Namespace) -> Sandbox:
    """The Sandbox that `serve` with these arguments runs (not started yet)."""
    faults = Faults(**{o.name: getattr(args, "fault_" + o.name) for o in OPTIONS})
    return Sandbox(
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


def serve_command(args: argparse.Namespace) -> int:
    if not args.quiet:
        logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", datefmt="%H:%M:%S")
    sb = sandbox_from(args)
    faults = sb.settings.faults
    try:
        sb.start()
    except PortInUseError as exc:
        print(f"{PROG}: {exc.strerror}", file=sys.stderr)
        return 1
    except (StoreError, DatabaseInUse) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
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
            try:
                print(f"wrote {sb.write_auth_key(args.write_auth_key)}")
            except OSError as exc:
                print(f"{PROG}: cannot write {args.write_auth_key}/auth_key.py: {exc.strerror or exc}", file=sys.stderr)
                return 1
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


def _keys(handle, args: argparse.Namespace) -> None:
    community_key, sponsor_key = handle.keys()
    if args.json:
        print(json.dumps({"community_key": community_key, "sponsor_key": sponsor_key}))
    else:
        print(f"community_key: {community_key}")
        print(f"sponsor_key:   {sponsor_key}")
    if args.write_auth_key:
        try:
            path = write_auth_key(args.write_auth_key, community_key, sponsor_key)
        except OSError as exc:
            raise ToolError(f"cannot write {args.write_auth_key}/auth_key.py: {exc.strerror or exc}", code=1) from None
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
        print(table(rows, ["ORDER", "STATE", "AMOUNT", "CURRENCY", "MODE", "SETTLED", "CREATED (UTC)"]))


def _deliveries(handle, args: argparse.Namespace) -> None:
    deliveries = handle.deliveries(args.order_id)
    if args.json:
        print(json.dumps(deliveries, ensure_ascii=False, indent=2))
        return
    if not deliveries:
        print("no deliveries")
    for d in deliveries:
        marks = split_marks(d["fault"])
        upcoming = f", next attempt {utc_text(d['next_attempt_at'])}" if d["next_attempt_at"] else ""
        shaped = f" [fault: {', '.join(marks)}]" if marks else ""
        print(f"#{d['id']} {d['order_id']} {d['event']} -> {d['url']}: {d['state']}{upcoming}{shaped}")
        print(f"    body: {one_line(d['body'])}")
        print(f"    {SIGNATURE_HEADER}: {d['signature']}")
        for a in d["attempts"]:
            result = f"HTTP {a['http_status']}" if a["http_status"] is not None else one_line(a["error"])
            wrong = " [sent with a wrong signature]" if a["number"] == 1 and Mark.BAD_SIGNATURE in marks else ""
            print(f"    attempt {a['number']} at {utc_text(a['at'])}: {result} ({a['duration_ms']} ms){wrong}")
            if a["response"].strip():
                print(f"      answer: {one_line(a['response'].strip())}")


def _faults(handle, args: argparse.Namespace) -> None:
    changes = {o.name: getattr(args, o.name) for o in OPTIONS if getattr(args, o.name) is not None}  # --<name>
    if changes and args.action != "set":
        raise ToolError(f"'faults {args.action}' takes no fault options; to change faults use 'faults set ...'")
    if args.action == "set" and not changes:
        raise ToolError("'faults set' needs at least one fault, e.g. 'faults set --api-error' or '--api-delay 3'")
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
        print_order(order)
    if not handle.live and not args.json:
        print("  (no stand-in is serving this database: callbacks go out when it next starts)")


def tools(args: argparse.Namespace) -> int:
    """Runs one tool command (``args.act``) on the stand-in serving --db or --url, or on the file itself."""
    try:
        handle = open_tools(args, create=args.command == "keys")
    except ToolError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return exc.code
    try:
        args.act(handle, args)
    except ToolError as exc:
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
# where the command is


GLOBAL_OPTIONS = {"--db": True, "--url": True, "--json": False}
"""Options that may come before the command as well as after it, and whether each takes a value."""


def _global_option(word: str) -> str | None:
    """The global option `word` names, exactly or by a prefix that names one alone (as argparse allows)."""
    if word in GLOBAL_OPTIONS:
        return word
    named = [option for option in GLOBAL_OPTIONS if len(word) > 2 and option.startswith(word)]
    return named[0] if len(named) == 1 else None


def command_line(argv: list[str]) -> list[str]:
    """`argv` with its command first, as the parser reads it: `serve` when it names none.

    Global options may come before the command (``--db x.sqlite3 orders``); the
    command is the first word after them. Raises ToolError for a word there that is
    no command.
    """
    at = 0
    while at < len(argv) and argv[at].startswith("--") and argv[at] != "--":
        name, equals, _ = argv[at].partition("=")
        option = _global_option(name)
        if option is None:
            break
        at += 1 if equals or not GLOBAL_OPTIONS[option] else 2
    if at < len(argv):
        word = argv[at]
        if word in COMMANDS:
            return [word, *argv[:at], *argv[at + 1:]]
        if not word.startswith("-"):
            close = difflib.get_close_matches(word, COMMANDS, n=1)
            hint = f"; did you mean '{close[0]}'?" if close else f"; the commands are {', '.join(COMMANDS)}"
            raise ToolError(f"unknown command '{one_line(word)}'{hint}")
    if argv[:1] in (["-h"], ["--help"]):
        return argv
    return ["serve", *argv]


# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    try:
        argv = command_line(list(sys.argv[1:] if argv is None else argv))
    except ToolError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return exc.code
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
