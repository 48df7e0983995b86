"""What counts as this machine: a host or URL however it is spelt, and the address a socket is connected to."""

from __future__ import annotations

import ipaddress
import socket
from urllib.parse import urlsplit


def is_loopback_address(address: str) -> bool:
    """Whether an address, as a socket gives it (``getpeername``, ``getaddrinfo``), is this machine."""
    ip = ipaddress.ip_address(address.split("%", 1)[0])  # without an IPv6 zone
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    # 0.0.0.0 and :: as a destination are this machine too.
    return ip.is_loopback or ip.is_unspecified


def is_loopback_host(host: str) -> bool:
    """Whether a host name or address means this machine, however it is spelt.

    ``localhost`` and names under it (RFC 6761), in any case, with or without
    the root's trailing dot; and every address, in any form the system's own
    parser reads as one (``127.1``, ``0x7f.1``, ``2130706433``, ``0``,
    ``::ffff:127.0.0.1``, ``::``), so this reads an address exactly as the
    connection would. A name is never looked up: what a resolver says can change.
    """
    try:  # the socket module sends a name beyond ASCII IDNA-encoded, which maps "１２７.０.０.１" to "127.0.0.1"
        name = (host if host.isascii() else host.encode("idna").decode("ascii")).lower()
    except UnicodeError:
        return False
    name = name.removeprefix("[").removesuffix("]")
    if name.endswith(".") and not name.endswith(".."):
        name = name[:-1]
    if name == "localhost" or name.endswith(".localhost"):
        return True
    if not name:
        return False
    try:
        found = socket.getaddrinfo(name, None, 0, socket.SOCK_STREAM, 0, socket.AI_NUMERICHOST)
    except (OSError, UnicodeError, ValueError):
        return False  # not an address
    return bool(found) and all(is_loopback_address(info[4][0]) for info in found)


def is_loopback(url: str) -> bool:
    """Whether the host of ``url`` means this machine (see ``is_loopback_host``)."""
    try:
        host = urlsplit(url).hostname
    except ValueError:
        return False
    return host is not None and is_loopback_host(host)
