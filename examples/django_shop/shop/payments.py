"""The shop's one zentov_pay.Client, created on first use.

Client() without arguments reads auth_key.py from settings.WORKING_SPACE, so it
can only be built once settings are loaded; it never changes afterwards and is
safe to share between threads.
"""

import threading

import zentov_pay

_client = None
_lock = threading.Lock()


def get_client() -> zentov_pay.Client:
    global _client
    if _client is None:
        with _lock:
            if _client is None:
                _client = zentov_pay.Client()
    return _client
