"""How the command line prints: tables, one-line texts and orders."""

from __future__ import annotations


def table(rows: list[list[str]], header: list[str]) -> str:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = ["  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip() for row in [header, *rows]]
    return "\n".join(lines)


_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def one_line(text: str) -> str:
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


def print_order(order: dict) -> None:
    print(f"{order['order_id']}: {order['state']}")
    print(f"  amount {order['amount']} {order['currency']} ({order['pay_mode']})", end="")
    if order["settle_status"]:
        print(f", settle_amount {order['settle_amount']}", end="")
        if order["pay_mode"] == "split":
            print(f", royalty {order['royalty_amount']} to {order['recipient_account']}", end="")
    if order["fail_reason"]:
        print(f", reason: {order['fail_reason']}", end="")
    print()


