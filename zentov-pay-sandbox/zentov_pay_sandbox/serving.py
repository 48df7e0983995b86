"""Who serves a database file: one stand-in at a time, and the tools never write under it.

A stand-in that serves a database holds an exclusive lock on a file beside it
(``<db>.lock``) for as long as it serves, with its instance id and URL written
inside. The operating system lets go of the lock when the process ends, however
it ends, so a lock held is a stand-in alive, and a lock free is nobody serving:
the file's text alone (a crashed server's) proves nothing.

A second ``serve`` on the same database refuses, naming the one that serves it;
the command line tools take the same lock while they work on the file
directly, and go through the serving stand-in's HTTP tools when they cannot.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path


class DatabaseInUse(Exception):
    """Another stand-in (or a tool) is working on the database; `holder` is what it wrote: "instance url"."""

    def __init__(self, db: str, holder: str) -> None:
        self.db = db
        self.holder = holder
        instance, _, url = holder.partition(" ")
        self.instance = instance
        self.url = url
        who = f"the stand-in at {url}" if url.startswith("http") else (url or "another zentov-sandbox process")
        super().__init__(
            f"the database {db} is in use by {who}; stop it first, or pass another --db"
            " (each stand-in needs a database of its own)"
        )


def lock_path(db: str) -> Path:
    return Path(db).expanduser().with_name(Path(db).name + ".lock")


class ServeLock:
    """The exclusive lock on a database file's ``.lock`` file, held from :meth:`acquire` until :meth:`release`."""

    def __init__(self, db: str) -> None:
        self.db = db
        self.path = lock_path(db)
        self._fd: int | None = None

    def acquire(self, holder: str) -> None:
        """Takes the lock and writes `holder` ("instance url") in the file; raises DatabaseInUse when held."""
        self.path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            text = os.pread(fd, 4096, 0).decode("utf-8", "replace").strip()
            os.close(fd)
            raise DatabaseInUse(self.db, text) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        self.write(holder)

    def write(self, holder: str) -> None:
        """Replaces what the file says of its holder (once the URL is known)."""
        if self._fd is None:
            raise RuntimeError("the lock is not held")
        data = holder.encode("utf-8")
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, data, 0)

    def release(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)  # closing lets go of the lock; the file stays for the next holder


def holder(db: str) -> str | None:
    """What the live holder of the database's lock wrote ("instance url"), or None when nobody holds it."""
    lock = ServeLock(db)
    if not lock.path.exists():
        return None
    try:
        lock.acquire("")
    except DatabaseInUse as exc:
        return exc.holder
    lock.release()
    return None
