"""The process's one ``zentov_pay.Client`` and the credentials it was built with.

Nothing is read at import or start-up, so ``manage.py migrate`` and friends run on
a machine without credentials; the first payment or callback builds the client.
A client never changes once built and is shared by all threads. Changing
``ZENTOV_PAY`` or ``WORKING_SPACE`` (``override_settings`` in tests) drops it.

The app reads the two keys itself (from the environment variables named in
``ZENTOV_PAY``, or from ``auth_key.py`` found and read as ``zentov_pay`` finds and
reads it) and hands both to ``zentov_pay.Client``: so an empty or blank key is
caught as missing, and the stand-in's keys are recognised by their prefix, however
padded and in whichever slot.
"""

from __future__ import annotations

import os
import re
import sys
import threading
from typing import NamedTuple

import zentov_pay
from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.core.signals import setting_changed
from django.dispatch import receiver

from .conf import Config, get_config

# Every key the local stand-in of the service hands out starts with "sandbox_" ("sandbox_ck_..." community keys,
# "sandbox_sk_..." sponsor keys). Recognised in either slot, in any case, and behind anything that is not a
# letter or digit (white space, quotes, a byte order mark, an invisible space): the module sends a key as given.
_STANDIN_KEY = re.compile(r"[^0-9A-Za-z]*sandbox_", re.ASCII | re.IGNORECASE)
# What zentov_pay trims around a line and a value of auth_key.py (Unicode White_Space).
_WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
               "\u2028\u2029\u202f\u205f\u3000"


class Credentials(NamedTuple):
    community_key: str
    sponsor_key: str
    source: str  # where they were read, for messages

    @property
    def standin(self) -> bool:
        """Whether either key is one the local stand-in hands out: such keys never leave this machine."""
        return any(_STANDIN_KEY.match(key) for key in (self.community_key, self.sponsor_key))


class _Built(NamedTuple):
    client: zentov_pay.Client
    credentials: Credentials


def _auth_key_folder() -> tuple[str, str]:
    """The folder auth_key.py is read from, as zentov_pay finds it, and why that folder (for messages)."""
    working_space = getattr(settings, "WORKING_SPACE", None)
    if isinstance(working_space, str):
        return working_space, "the folder settings.WORKING_SPACE names"
    if os.environ.get("IS_LAN") == "true":
        return os.path.dirname(sys.executable), "the folder of the Python executable, since IS_LAN=true"
    if working_space is None:
        return os.getcwd(), "the current folder, since settings.WORKING_SPACE is not set"
    return os.getcwd(), (f"the current folder, since settings.WORKING_SPACE is a {type(working_space).__name__},"
                         " not a str")


_HOW = ("write COMMUNITY_KEY = \"...\" and SPONSOR_KEY = \"...\" to auth_key.py in the folder"
        " settings.WORKING_SPACE names (a str), or name two environment variables in"
        " ZENTOV_PAY['COMMUNITY_KEY_ENV'] and ZENTOV_PAY['SPONSOR_KEY_ENV']")


def _assignment(text: str, name: str) -> str | None:
    for line in text.split("\n"):
        line = line.removesuffix("\r").strip(_WHITE_SPACE)
        if line.startswith(name) and "=" in line:
            value = line.split("=", 1)[1].strip(_WHITE_SPACE)
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            return value
    return None


def read_credentials(config: Config | None = None) -> Credentials:
    """The two keys from the current settings; raises ``ImproperlyConfigured`` when one is missing, empty or blank."""
    config = config or get_config()
    if config.keys_from_env:
        names = (config.community_key_env, config.sponsor_key_env)
        values = [os.environ.get(name, "") for name in names]
        missing = [name for name, value in zip(names, values) if not value.strip(_WHITE_SPACE)]
        if missing:
            one = len(missing) == 1
            raise ImproperlyConfigured(
                f"environment variable{'' if one else 's'} {' and '.join(missing)} not set or empty"
                " (ZENTOV_PAY['COMMUNITY_KEY_ENV'] and ZENTOV_PAY['SPONSOR_KEY_ENV'] name the variables): set"
                f" {'it' if one else 'them'} in the environment the Django process runs in (its service unit,"
                " container or shell)")
        return Credentials(*values, source="the environment")
    folder, why = _auth_key_folder()
    path = os.path.join(folder, "auth_key.py")
    try:
        with open(path, "rb") as file:
            text = file.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise ImproperlyConfigured(f"cannot read auth_key.py in {folder} ({why}): {reason}; {_HOW}") from exc
    values = [_assignment(text, name) for name in ("COMMUNITY_KEY", "SPONSOR_KEY")]
    missing = [name for name, value in zip(("COMMUNITY_KEY", "SPONSOR_KEY"), values)
               if not (value or "").strip(_WHITE_SPACE)]
    if missing:
        raise ImproperlyConfigured(f"{' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} missing or"
                                   f" empty in {path} ({why}); {_HOW}")
    return Credentials(*values, source=path)


def _build() -> _Built:
    credentials = read_credentials()
    return _Built(zentov_pay.Client(credentials.community_key, credentials.sponsor_key), credentials)


_built: _Built | None = None
_lock = threading.Lock()


def get_built() -> _Built:
    """The shared client and its credentials, built once per process (thread-safe)."""
    global _built
    built = _built
    if built is None:
        with _lock:
            if _built is None:
                _built = _build()
            built = _built
    return built


def get_client() -> zentov_pay.Client:
    """The shared client, built once per process (thread-safe)."""
    return get_built().client


def build_client() -> zentov_pay.Client:
    """A new client from the current settings; raises when the credentials cannot be found."""
    return _build().client


def reset_client() -> None:
    """Forgets the shared client; the next use builds it again from the settings and environment."""
    global _built
    with _lock:
        _built = None


@receiver(setting_changed)
def _settings_changed(*, setting: str, **kwargs: object) -> None:
    if setting in ("ZENTOV_PAY", "WORKING_SPACE"):
        reset_client()
