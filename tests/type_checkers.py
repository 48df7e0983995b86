"""What the typing tests share: the lines a checker's text output reports errors on."""

from __future__ import annotations

from pathlib import Path


def error_lines(output: str, file: Path) -> set[int]:
    """Lines of `file` that mypy reported an error on (it prints paths as given or relative)."""
    found = set()
    for line in output.splitlines():
        path, _, rest = line.partition(":")
        if Path(path).name == file.name and ": error:" in rest:
            found.add(int(rest.split(":")[0]))
    return found
