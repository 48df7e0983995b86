"""The build's one step beyond pyproject.toml: each translation catalogue compiled into the wheel.

``locale/<language>/LC_MESSAGES/django.po`` is the source (kept in the
repository and the sdist); the ``.mo`` file Django reads is made by
``build_py`` into the build folder, never into the source tree. The compiler
is here, in the standard library's terms, rather than GNU gettext's ``msgfmt``
(not installed in an isolated build) or a build requirement from the index:
the catalogues are ours, and a hundred lines read every form they use.
"""

from __future__ import annotations

import ast
import struct
from pathlib import Path

PACKAGE = "zentov_pay_django"
MO_MAGIC = 0x950412DE


class CatalogueError(ValueError):
    pass


def read_po(text: str) -> list[dict]:
    """The entries of a .po file: each a dict of msgctxt, msgid, msgid_plural, msgstr (index → text) and fuzzy.

    Obsolete entries (``#~``) are left out; a line this reader does not know is an
    error naming its line number, never skipped.
    """
    entries: list[dict] = []
    entry: dict | None = None
    field: tuple | None = None  # where a continuation line's text goes

    def finish() -> None:
        nonlocal entry
        if entry is not None and "msgid" in entry:
            entries.append(entry)
        entry = None

    def fresh() -> dict:
        return {"msgctxt": None, "msgid_plural": None, "msgstr": {}, "fuzzy": False}

    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#~"):
            if not line and entry is not None and entry["msgstr"]:
                finish()
            continue
        if line.startswith("#"):
            if entry is not None and entry["msgstr"]:
                finish()
            if entry is None:
                entry = fresh()
            if line.startswith("#,") and "fuzzy" in (flag.strip() for flag in line[2:].split(",")):
                entry["fuzzy"] = True
            continue
        keyword, _, rest = line.partition(" ")
        if line.startswith('"'):
            if field is None:
                raise CatalogueError(f"line {number}: text outside an entry")
            keyword, rest = None, line
        try:
            value = ast.literal_eval(rest.strip())
        except (SyntaxError, ValueError):
            value = None
        if not isinstance(value, str):
            raise CatalogueError(f"line {number}: not a quoted string: {raw!r}")
        if keyword is None:
            where, key = field
            where[key] += value
            continue
        if keyword in ("msgctxt", "msgid") and entry is not None and entry["msgstr"]:
            finish()
        if entry is None:
            entry = fresh()
        if keyword in ("msgctxt", "msgid", "msgid_plural"):
            entry[keyword] = value
            field = (entry, keyword)
        elif keyword == "msgstr" or (keyword.startswith("msgstr[") and keyword.endswith("]")
                                     and keyword[7:-1].isdigit()):
            index = 0 if keyword == "msgstr" else int(keyword[7:-1])
            entry["msgstr"][index] = value
            field = (entry["msgstr"], index)
        else:
            raise CatalogueError(f"line {number}: unknown keyword {keyword!r}")
    finish()
    return entries


def compile_po(text: str) -> bytes:
    """The .mo bytes of a .po catalogue, as GNU msgfmt makes them (without its optional hash table).

    The header and every translated entry that is not fuzzy are kept; an entry
    whose translations are all empty is left out, so gettext falls back to the
    English text rather than showing nothing.
    """
    messages: dict[bytes, bytes] = {}
    for entry in read_po(text):
        header = entry["msgid"] == "" and entry["msgctxt"] is None
        translations = [entry["msgstr"][index] for index in sorted(entry["msgstr"])]
        if not header and (entry["fuzzy"] or not any(translations)):
            continue
        if header:  # without the date makemessages last ran, as GNU msgfmt does: the same .po, the same .mo
            translations = ["".join(line for line in translations[0].splitlines(keepends=True)
                                    if not line.startswith("POT-Creation-Date:"))]
        key = entry["msgid"] if entry["msgid_plural"] is None else entry["msgid"] + "\0" + entry["msgid_plural"]
        if entry["msgctxt"] is not None:
            key = entry["msgctxt"] + "\x04" + key
        messages[key.encode()] = "\0".join(translations).encode()
    keys = sorted(messages)
    start = 7 * 4 + 16 * len(keys)  # the header, then the two tables of (length, offset)
    originals, translations, blob = [], [], b""
    for key in keys:
        originals.append((len(key), start + len(blob)))
        blob += key + b"\0"
    for key in keys:
        translations.append((len(messages[key]), start + len(blob)))
        blob += messages[key] + b"\0"
    head = struct.pack("<7I", MO_MAGIC, 0, len(keys), 28, 28 + 8 * len(keys), 0, 28 + 16 * len(keys))
    tables = b"".join(struct.pack("<2I", *pair) for pair in originals + translations)
    return head + tables + blob


def compile_catalogues(source: Path, target: Path) -> list[Path]:
    """Compiles each ``locale/*/LC_MESSAGES/*.po`` under ``source`` to its ``.mo`` under ``target``; the files made."""
    made = []
    for po in sorted(source.glob("locale/*/LC_MESSAGES/*.po")):
        mo = target / po.relative_to(source).with_suffix(".mo")
        mo.parent.mkdir(parents=True, exist_ok=True)
        mo.write_bytes(compile_po(po.read_text(encoding="utf-8")))
        made.append(mo)
    return made


if __name__ == "__main__":
    from setuptools import setup
    from setuptools.command.build_py import build_py

    class build_py_with_catalogues(build_py):
        """``build_py``, then the compiled catalogues beside the package's files in the build folder."""

        def run(self) -> None:
            super().run()
            if not self.editable_mode:
                compile_catalogues(Path(__file__).resolve().parent / PACKAGE, Path(self.build_lib) / PACKAGE)

        def get_outputs(self, include_bytecode: bool = True) -> list[str]:
            source = Path(__file__).resolve().parent / PACKAGE
            return super().get_outputs(include_bytecode) + [
                str(Path(self.build_lib) / PACKAGE / po.relative_to(source).with_suffix(".mo"))
                for po in sorted(source.glob("locale/*/LC_MESSAGES/*.po"))
            ]

    setup(cmdclass={"build_py": build_py_with_catalogues})
